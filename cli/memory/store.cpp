/*
 * Reads and writes the Markdown memory of a bot and turns each failure into a MemoryError. Reads
 * go through the `files` helpers, which report a missing file as empty text without an error;
 * whole-file writes end in `write_file`, which checks the root and the size cap. The app's round
 * trip is `overview`, which hands out the text and its hash, then `write_index`, which takes that
 * hash back and refuses when the file has changed meanwhile. Writers of MEMORY.md take the mutex
 * from `root_lock` first, and helpers that run under it must not take it again.
 */
#include "cli/memory/store.hpp"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>

#include <fmt/format.h>

#include "agent/tools/os_error.hpp"
#include "cli/config/config.hpp"
#include "cli/memory/files.hpp"
#include "cli/memory/local_time.hpp"
#include "cli/memory/redact.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/ids.hpp"
#include "platform/fd_read.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::memory {

namespace fs = std::filesystem;
namespace uni = tavrin_platform::unicode;
using tavrin_agent::tools::os_error_text;

namespace {

// Raised only after an open succeeded, in `read_opened_into`. Relaxed order is enough because no
// other data is published through it.
std::atomic<std::uint64_t> g_opened{0};

constexpr const char* kNoMemory = "This bot has no memory: its id cannot name a folder.";

// The first `kHeadLines` lines without their line ends, joined by "\n".
std::string first_lines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < kHeadLines && pos < text.size(); ++n) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::size_t stop = end;
    // A "\r" before the line end is dropped too, so "a\r\nb\n" gives "a\nb". The `stop > pos` test
    // keeps an empty line from looking back into the line before it.
    if (stop > pos && text[stop - 1] == '\r') --stop;
    if (n > 0) out += '\n';
    out.append(text.substr(pos, stop - pos));
    pos = end + 1;
  }
  return out;
}

// Entries of `dir` as (name, whether it is a regular file, not a link).
template <class Keep>
std::vector<std::string> list_names(const fs::path& dir, Keep keep) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A directory that is missing or cannot be read gives an empty list, not an error.
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!uni::is_valid_utf8(name)) continue;
    if (auto kept = keep(*it, name)) out.push_back(std::move(*kept));
  }
  // Directory order is unspecified, so the names are sorted; for log days, byte order is also date
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

namespace files {

namespace {

// read_bytes_into for a file opened as `fd` (or not, when negative, with
// errno telling why), which it closes.
std::optional<std::string> read_opened_into(int fd, std::string& out) {
  if (fd < 0) {
    out.clear();
    // A missing file is not an error: the caller gets empty text and no message, just as for an
    // empty file.
    if (errno == ENOENT) return std::nullopt;
    return os_error_text(errno);
  }
  g_opened.fetch_add(1, std::memory_order_relaxed);
  // What `out` held from the last file is overwritten, not cleared first,
  // so a reader of many files of about one size zero-fills almost nothing.
  const int err = tavrin_platform::read_over(fd, out);
  ::close(fd);
  if (err != 0) {
    // A failed read may leave part of this file or the last one in `out`; clearing it keeps
    // callers from using that.
    out.clear();
    return os_error_text(err);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_bytes_into(const fs::path& path, std::string& out) {
  return read_opened_into(::open(path.c_str(), O_RDONLY | O_CLOEXEC), out);
}

// Held by a path-only descriptor, which needs no right to list the
// directory: a file in it opens by name where its whole path would.
HeldDir::HeldDir(fs::path dir) : dir_(std::move(dir)), fd_(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

HeldDir::~HeldDir() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> HeldDir::read_bytes_into(const std::string& name, std::string& out) const {
  // A directory that could not be held is walked to by its path each time,
  // as before it was held.
  if (fd_ < 0) return files::read_bytes_into(dir_ / name, out);
  return read_opened_into(::openat(fd_, name.c_str(), O_RDONLY | O_CLOEXEC), out);
}

FileText read_bytes(const fs::path& path) {
  FileText file;
  file.error = read_bytes_into(path, file.text);
  return file;
}

FileText read_text(const fs::path& path) {
  FileText file = read_bytes(path);
  // Invalid text is dropped along with the error, so a caller that ignores `error` sees an empty
  // file.
  if (!file.error && !uni::is_valid_utf8(file.text)) {
    return {{}, path.filename().string() + " is not UTF-8 text; fix or move it first."};
  }
  return file;
}

// Hands out one mutex per directory, keyed by the normalised path text, so "a/./b" and "a/b" share
// one; links are not resolved. The map holds weak pointers, so a caller must keep the returned
// pointer alive for longer than its guard: declare it first, as the callers here do.
std::shared_ptr<std::mutex> root_lock(const fs::path& root) {
  static std::mutex guard;
  // Never destroyed, so it can still be used while other statics are being torn down at exit.
  static std::map<std::string, std::weak_ptr<std::mutex>>& locks = *new std::map<std::string, std::weak_ptr<std::mutex>>();
  const std::string key = root.lexically_normal().string();
  std::lock_guard lock(guard);
  for (auto it = locks.begin(); it != locks.end();) {
    // Expired entries of other roots are pruned on each call, which keeps the map from growing;
    // the entry for `key` stays because it is looked up or refilled just below.
    it = it->second.expired() && it->first != key ? locks.erase(it) : std::next(it);
  }
  if (auto existing = locks[key].lock()) return existing;
  auto made = std::make_shared<std::mutex>();
  locks[key] = made;
  return made;
}

}  // namespace files

std::string MemoryError::display() const {
  switch (kind) {
    case Kind::Invalid:
    case Kind::Io: return message;
    case Kind::NotFound: return "That passage is not in MEMORY.md. Read it again and pass the exact text.";
    case Kind::Ambiguous:
      return fmt::format("That passage appears {} times in MEMORY.md. Pass a longer, unique passage.", count);
    case Kind::Changed: return "MEMORY.md changed since you opened it. Reload it and apply only your change.";
    case Kind::TooBig: return fmt::format("The file would be over {} KB.", kMaxFileBytes / 1024);
  }
  return message;
}

MemoryStore MemoryStore::for_bot(const fs::path& data_dir, const model::Bot& bot) {
  // The empty root marks a bot without memory; `check_root` and the readers test for it.
  if (!model::valid_bot_id(bot.id)) return MemoryStore(fs::path(), fs::path());
  MemoryStore store(data_dir, data_dir / "workspaces" / bot.id);
  const fs::path workdir = bot.working_directory(data_dir);
  if (workdir == store.root_) return store;
  std::error_code ec;
  const fs::path old_index = workdir / "MEMORY.md";
  // `symlink_status` looks at the link itself, so a link is passed over here just like a missing
  // file.
  if (!fs::is_regular_file(fs::symlink_status(old_index, ec))) return store;
  const auto lock = files::root_lock(store.root_);
  std::lock_guard guard(*lock);
  // Looked at under the lock, so two callers cannot both find the root empty and copy. Anything of
  // that name counts, even a dangling link, and is left alone.
  if (fs::exists(fs::symlink_status(store.index_path(), ec))) return store;
  // The working directory may come from another Device's roster and name any
  // folder of the user's: the file there is copied, never moved, and a link
  // put in its place between the look and the open is not followed.
  std::string failure;
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place; the `fstat` below
  // then checks what was really opened.
  const int fd = ::open(old_index.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    failure = os_error_text(errno);
  } else {
    struct stat st;
    std::string text;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      failure = "not a regular file";
    } else if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) {
      failure = MemoryError::too_big().display();
    } else {
      err = tavrin_platform::read_to_end(fd, text);
    }
    ::close(fd);
    // `err` was saved before `close`, which may change `errno`.
    if (err != 0) failure = os_error_text(err);
    if (failure.empty()) {
      // Uses `write_file`, which takes no lock; `save_index` would lock the same non-recursive
      // mutex again and hang.
      if (auto written = store.write_file(store.index_path(), text); !written) failure = written.error().display();
    }
  }
  // A failed copy is only logged. The root still has no MEMORY.md, so the next call tries again.
  if (!failure.empty()) {
    tavrin_platform::log::warn("tavrin::memory", "adopting a MEMORY.md from the working directory",
                               {{"error", failure}});
  }
  return store;
}

MemoryResult<Done> MemoryStore::check_root() const {
  if (root_.empty()) return MemoryError::invalid(kNoMemory);
  return Done{};
}

fs::path MemoryStore::log_path(std::string_view date) const {
  return root_ / "memory" / "log" / (std::string(date) + ".md");
}

LoadedIndex MemoryStore::load_index() const {
  LoadedIndex out;
  if (root_.empty()) return out;
  const files::FileText file = files::read_text(index_path());
  // Lines and bytes describe the file as it is on disk, while `truncated` compares the head with
  // the redacted text.
  out.lines = count_lines(file.text);
  out.bytes = file.text.size();
  // Hand edits are never scrubbed on disk, but the head reaches the model:
  // redact the whole text before cutting so a cut cannot split a secret.
  const std::string clean = scrub(file.text);
  std::string head = count_lines(clean) > kHeadLines ? first_lines(clean) : clean;
  if (head.size() > kHeadBytes) {
    // Steps back over UTF-8 continuation bytes so no character is split. If a three-byte character
    // starts at 23999, byte 24000 is a continuation, and the cut moves to 23999, leaving the whole
    // character out.
    std::size_t cut = kHeadBytes;
    while (cut > 0 && (static_cast<unsigned char>(head[cut]) & 0xC0) == 0x80) --cut;
    head.resize(cut);
  }
  out.truncated = head.size() < clean.size();
  out.text = std::move(head);
  return out;
}

MemoryResult<Done> MemoryStore::save_index(std::string_view text) const {
  if (auto r = check_root(); !r) return r;
  const auto lock = files::root_lock(root_);
  std::lock_guard guard(*lock);
  return store_index(text);
}

MemoryResult<Done> MemoryStore::store_index(std::string_view text) const {
  if (auto r = check_root(); !r) return r;
  std::string clean = scrub(text);
  if (!clean.empty() && clean.back() != '\n') clean += '\n';
  return write_file(index_path(), clean);
}

MemoryResult<Done> MemoryStore::write_file(const fs::path& path, std::string_view bytes) const {
  if (auto r = check_root(); !r) return r;
  if (bytes.size() > kMaxFileBytes) return MemoryError::too_big();
  fs::path tmp = path;
  // MEMORY.md becomes MEMORY.md.tmp, in the same directory, as a rename needs the same file
  // system.
  tmp.replace_extension("md.tmp");
  const auto written = config::write_private_text_via(base_, path, tmp, bytes);
  if (!written) return MemoryError::io(written.message());
  return Done{};
}

MemoryResult<std::string> MemoryStore::write_index(std::string_view text,
                                                   const std::optional<std::string>& expected_hash) const {
  if (auto r = check_root(); !r) return r.error();
  const auto lock = files::root_lock(root_);
  std::lock_guard guard(*lock);
  const files::FileText current = files::read_text(index_path());
  // The app shows such a file as empty; writing over it would lose it.
  if (current.error) return MemoryError::io(*current.error);
  // Compared under the lock, so no other writer using it can slip in between check and write.
  // Without an expected hash the write is unconditional; for a missing file the hash is that of
  // empty text.
  if (expected_hash && hash_text(current.text) != *expected_hash) return MemoryError::changed();
  if (auto saved = store_index(text); !saved) return saved.error();
  // Hashed from disk because `store_index` may redact the text or add a final "\n", so the hash of
  // `text` could fail the caller's next check.
  return hash_text(files::read_text(index_path()).text);
}

tavrin_platform::Json MemoryStore::overview() const {
  const std::string text = root_.empty() ? std::string() : files::read_text(index_path()).text;
  const LoadedIndex head = load_index();
  tavrin_platform::Json index = {
      {"bytes", text.size()},  {"hash", hash_text(text)},     {"lines", count_lines(text)},
      {"max_bytes", kHeadBytes}, {"max_lines", kHeadLines}, {"text", text},
      {"truncated", head.truncated},
  };
  return {{"index", std::move(index)}, {"logs", log_days()}, {"path", root_.string()}, {"topics", topics()}};
}

std::vector<std::string> MemoryStore::topics() const {
  if (root_.empty()) return {};
  return list_names(root_ / "memory", [](const fs::directory_entry& e, const std::string& name) {
    std::error_code ec;
    // `is_regular_file` follows links, so links need the second test to be left out.
    const bool regular = e.is_regular_file(ec) && !e.is_symlink(ec);
    return regular && is_topic_name(name) ? std::optional<std::string>(name) : std::nullopt;
  });
}

std::vector<std::string> MemoryStore::log_days() const {
  if (root_.empty()) return {};
  return list_names(root_ / "memory" / "log", [](const fs::directory_entry&, const std::string& name) {
    // 13 is the ten characters of YYYY-MM-DD plus ".md"; the day is returned without the ending.
    if (name.size() != 13 || !name.ends_with(".md")) return std::optional<std::string>();
    const std::string day = name.substr(0, 10);
    return is_date(day) ? std::optional<std::string>(day) : std::nullopt;
  });
}

std::string hash_text(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Half of the digest, 16 bytes, gives 32 characters, high half of each byte first: 0xAF becomes
  // "af".
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

bool is_topic_name(std::string_view name) {
  if (name.size() < 4 || name.size() > 84 || !name.ends_with(".md")) return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(name[0])) return false;
  // Covers what lies between the first character and ".md": none for "a.md", at most 80 for a name
  // of 84. A slash is refused, so a topic name cannot lead into another directory.
  for (const char c : name.substr(1, name.size() - 4)) {
    if (!alnum(c) && c != ' ' && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::size_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const auto breaks = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  // "a\nb" has one break and an unfinished line, so 2; "a\nb\n" has two breaks and is also 2.
  return text.back() == '\n' ? breaks : breaks + 1;
}

std::uint64_t files_opened() { return g_opened.load(std::memory_order_relaxed); }

}  // namespace tavrin::memory
