// A bot's memory: plain Markdown files in a directory of its own under
// <home>/workspaces. MEMORY.md holds one fact per line and its bounded head
// opens every turn; the daily log keeps one timed line per event in a file
// per local day; topic files are free notes the bot writes itself.
//
// Every write replaces a whole file through an owner-only temporary sibling
// and a rename, under a 256 KB cap; MEMORY.md is redacted on every save.
// The read-and-rewrite operations of one directory are serialised by one
// in-process lock per directory, so an edit of a running turn and the app's
// whole-index write never interleave. A store is a cheap value: nothing is
// cached, every call reads the files again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace re2 {
class RE2;
}

namespace tavrin::model {
struct Bot;
}

namespace tavrin::memory {

inline constexpr std::size_t kHeadLines = 200;
inline constexpr std::size_t kHeadBytes = 24000;
inline constexpr std::size_t kMaxFileBytes = 262144;

// The error of every memory operation; `display()` is what tools and the
// app show.
struct MemoryError {
  enum class Kind { Invalid, NotFound, Ambiguous, Changed, TooBig, Io };
  Kind kind = Kind::Io;
  std::string message;     // Invalid and Io
  std::size_t count = 0;   // Ambiguous

  static MemoryError invalid(std::string m) { return {Kind::Invalid, std::move(m), 0}; }
  static MemoryError io(std::string m) { return {Kind::Io, std::move(m), 0}; }
  static MemoryError not_found() { return {Kind::NotFound, {}, 0}; }
  static MemoryError ambiguous(std::size_t n) { return {Kind::Ambiguous, {}, n}; }
  static MemoryError changed() { return {Kind::Changed, {}, 0}; }
  static MemoryError too_big() { return {Kind::TooBig, {}, 0}; }

  std::string display() const;
  bool operator==(const MemoryError&) const = default;
};

template <class T>
using MemoryResult = tavrin_platform::Result<T, MemoryError>;
struct Done {
  bool operator==(const Done&) const = default;
};

struct LoadedIndex {
  std::string text;        // the head that opens a turn, redacted
  std::size_t lines = 0;   // of the whole file
  std::size_t bytes = 0;   // of the whole file
  bool truncated = false;  // `text` is less than the whole (redacted) file
  bool operator==(const LoadedIndex&) const = default;
};

struct EditOutcome {
  struct AlreadyKnown {
    bool operator==(const AlreadyKnown&) const = default;
  };
  struct Added {
    std::string line;  // as stored, redacted
    bool operator==(const Added&) const = default;
  };
  struct Replaced {
    bool operator==(const Replaced&) const = default;
  };
  struct Removed {
    bool operator==(const Removed&) const = default;
  };
  struct Superseded {
    std::string line;  // the new entry as stored, redacted
    bool operator==(const Superseded&) const = default;
  };
  std::variant<AlreadyKnown, Added, Replaced, Removed, Superseded> value;
  bool operator==(const EditOutcome&) const = default;
};

struct Located {
  std::string text;         // the whole current index
  std::size_t offset = 0;   // where the passage starts
  std::size_t length = 0;   // the passage's length, surrounding white space removed
};

// One line found by `search`.
struct Hit {
  std::optional<std::int64_t> when;  // the time the line stands for; none when undated
  std::string source;                // "log YYYY-MM-DD HH:MM", "MEMORY.md" or "memory/<topic>"
  std::string text;                  // redacted
  bool operator==(const Hit&) const = default;
};

class MemoryStore {
 public:
  // The store of the bot under `data_dir`/workspaces/<id>. Copies a
  // MEMORY.md left in the bot's working directory when the root has none;
  // the original stays where it is, and a link there is not followed.
  // A bot whose id cannot name a folder gets a store without a root: its
  // reads are empty and its writes fail with `Invalid`. Never fails.
  static MemoryStore for_bot(const std::filesystem::path& data_dir, const model::Bot& bot);
  // A store on a directory given directly.
  static MemoryStore at(std::filesystem::path root) {
    std::filesystem::path base = root;
    return MemoryStore(std::move(base), std::move(root));
  }

  // Empty for a bot without memory.
  const std::filesystem::path& root() const { return root_; }
  bool has_root() const { return !root_.empty(); }
  std::filesystem::path index_path() const { return root_ / "MEMORY.md"; }
  std::filesystem::path log_path(std::string_view date) const;

  LoadedIndex load_index() const;
  // Redacts the text, ends it with "\n" unless empty, writes MEMORY.md.
  MemoryResult<Done> save_index(std::string_view text) const;
  // Atomic whole-file write: owner-only temporary sibling ("<stem>.md.tmp"),
  // flushed, renamed over `path`; missing directories are made owner-only.
  // No link is followed from the data directory on (from the root, for a
  // store made with `at`): a link on the way fails the write, naming it.
  MemoryResult<Done> write_file(const std::filesystem::path& path, std::string_view bytes) const;
  // The app's whole-index write under an optimistic version check; returns
  // the hash of what is stored now.
  MemoryResult<std::string> write_index(std::string_view text, const std::optional<std::string>& expected_hash) const;
  tavrin_platform::Json overview() const;
  std::vector<std::string> topics() const;
  std::vector<std::string> log_days() const;

  // ---- entries of MEMORY.md and the daily log ----
  MemoryResult<EditOutcome> append_entry(std::string_view fact, std::optional<std::string_view> source,
                                         std::int64_t now) const;
  MemoryResult<Located> locate(std::string_view passage) const;
  MemoryResult<EditOutcome> replace(std::string_view old_passage, std::string_view new_text) const;
  MemoryResult<EditOutcome> remove(std::string_view old_passage) const;
  MemoryResult<EditOutcome> supersede(std::string_view old_passage, std::string_view new_fact,
                                      std::optional<std::string_view> source, std::int64_t now) const;
  // Returns the appended line as stored (redacted).
  MemoryResult<std::string> append_log(std::string_view text, std::optional<std::string_view> source,
                                       std::int64_t now) const;

  // ---- search ----
  // Log lines (every one without a pattern), then, with a pattern, the
  // lines of MEMORY.md and the topic files. A line is a hit when the
  // pattern matches inside it; bounds are inclusive Unix seconds.
  std::vector<Hit> search(const re2::RE2* pattern, std::optional<std::int64_t> since,
                          std::optional<std::int64_t> until) const;

 private:
  MemoryStore(std::filesystem::path base, std::filesystem::path root)
      : base_(std::move(base)), root_(std::move(root)) {}
  MemoryResult<Done> check_root() const;
  // save_index with the root's lock already held.
  MemoryResult<Done> store_index(std::string_view text) const;
  // The folder the writes are opened beneath: the data directory, or the
  // root itself.
  std::filesystem::path base_;
  std::filesystem::path root_;
};

// SHA-256 of the text, first 16 bytes in lowercase hex.
std::string hash_text(std::string_view text);

// One ASCII letter or digit, 0 to 80 of [A-Za-z0-9 ._-], then ".md".
bool is_topic_name(std::string_view name);

// Lines as text lines: a final line end starts no further line.
std::size_t count_lines(std::string_view text);

// How many memory files this process has opened for reading.
std::uint64_t files_opened();

// ---- entry text ----
std::string normalise(std::string_view text);
std::string fact_of(std::string_view line);
std::string entry_line(std::string_view date, std::optional<std::string_view> source, std::string_view fact);

// "today", "yesterday", "<n>h", "<n>d", "<n>w" or a date, as Unix seconds.
std::optional<std::int64_t> parse_when(std::string_view text, std::int64_t now);

}  // namespace tavrin::memory
