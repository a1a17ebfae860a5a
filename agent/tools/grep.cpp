#include "agent/tools/grep.hpp"

#include "agent/tools/tool_args.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include "agent/tools/file_access.hpp"
#include "agent/tools/paths.hpp"
#include "agent/tools/truncate.hpp"
#include "platform/glob.hpp"
#include "platform/required_texts.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::tools::grep {
namespace fs = std::filesystem;
namespace unicode = tavrin_platform::unicode;

namespace {

constexpr std::uint64_t kGrepDefaultLimit = 100;
constexpr std::size_t kMaxLineChars = 500;
constexpr std::size_t kBinarySniffBytes = 8192;
constexpr std::size_t kOutputByteLimit = truncate::kDefaultMaxBytes;

// The compiled expression: `line` is tested against one line at a time,
// as the tool's rules say; `buffer`, when the pattern allows it, finds
// candidate lines in a whole file at once. `buffer` is the same pattern
// in multi-line mode, so every line `line` accepts holds a match of
// `buffer` that starts inside it; a match `buffer` reports is only a
// candidate until `line` accepts its line.
struct Expression {
  std::unique_ptr<RE2> line;
  std::unique_ptr<RE2> buffer;
  // A pattern that is one literal text, case-sensitive: its occurrences
  // are the candidates, found without the expression engine.
  std::string literal;
  // Texts whose presence in a file's raw bytes a hit needs (see
  // RawFilter); none when nothing can be ruled out that way.
  std::unique_ptr<re2::FilteredRE2> required;
  std::vector<std::string> atoms;
  // Texts of which every line `line` accepts holds one (see
  // required_texts): the lines holding none are passed over without the
  // expression engine.
  std::optional<std::vector<std::string>> line_atoms;
  // Whether any of `atoms` / `line_atoms` holds an ASCII letter. Only
  // letters are what the characters of text::folds_into_ascii stand for or
  // are lower-cased into; texts without one are found as they are even in
  // text that holds such characters.
  bool atoms_fold = false;
  bool line_atoms_fold = false;
};

bool any_ascii_letter(const std::vector<std::string>& texts) {
  return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    return std::any_of(t.begin(), t.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
  });
}
// Whether a match inside a line is also a match of the multi-line form in
// the whole text. Text-edge anchors and turning multi-line mode off break
// that; such patterns are tested line by line.
bool buffer_search_is_exact(const std::string& expr) {
  static const RE2 breaks(R"(\\[Az]|\(\?[a-zA-Z]*-[a-zA-Z]*m)");
  return !RE2::PartialMatch(expr, breaks);
}

struct SearchOutcome {
  std::optional<std::string> error;
  std::uint64_t matches = 0;
  bool limit_hit = false;
  bool lines_truncated = false;
  // The output lines joined with "\n"; appending stops once it is past the
  // byte limit of the answer, since the cut would drop the rest anyway.
  std::string output;
  bool output_full = false;
};

struct SearchJob {
  fs::path path;
  bool is_dir = false;
  std::optional<std::string> glob;
  CancellationToken cancel;
  std::shared_ptr<const Expression> expr;
  std::uint64_t limit = kGrepDefaultLimit;
  std::uint64_t context = 0;
  Strategy strategy = Strategy::fast;
};

struct FileToSearch {
  fs::path path;
  std::string display;
};

std::string display_text(const std::string& raw) {
  std::string text = unicode::lossy_utf8(raw);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// The text of a file as the tool's lines see it: valid UTF-8, line feeds
// only. Most files already are; the others are decoded and normalised into
// `storage`.
std::string_view line_text(std::string_view bytes, std::string& storage) {
  const bool has_cr = std::memchr(bytes.data(), '\r', bytes.size()) != nullptr;
  if (!has_cr && unicode::is_valid_utf8(bytes)) return bytes;
  std::string decoded = unicode::lossy_utf8(bytes);
  storage.clear();
  storage.reserve(decoded.size());
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    char c = decoded[i];
    if (c == '\r') {
      storage.push_back('\n');
      if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
    } else {
      storage.push_back(c);
    }
  }
  return storage;
}

// Whether a hit is possible, judged from a file's raw bytes before they
// are decoded. Decoding keeps every ASCII byte except carriage returns and
// every valid sequence, and only puts U+FFFD where bytes are ill-formed;
// so text that is valid UTF-8 and holds neither U+FFFD, a carriage return
// nor a line feed occurs in the decoded text only where it occurs in the
// raw bytes. For a literal that is the test itself. For a case-sensitive
// expression, the texts that every match must hold (found by the engine's
// own prefilter, lower-cased, to be looked for with ASCII letters folded)
// are tested that way: each ASCII text of the rule is present or absent,
// every other one counts as present. The engine's prefilter lower-cases
// U+0130 and U+212A into ASCII letters, and a case-insensitive part of a
// pattern lets U+017F and U+212A stand for "s" and "k": a file holding the
// bytes of any such character is kept, unless none of the texts holds an
// ASCII letter.
bool unsafe_for_raw_test(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos || text.find("\xEF\xBF\xBD") != std::string_view::npos ||
         !unicode::is_valid_utf8(text);
}

bool may_hold_hit(const Expression& expr, std::string_view bytes) {
  if (!expr.literal.empty()) {
    if (unsafe_for_raw_test(expr.literal)) return true;
    return tavrin_platform::text::find_bytes(bytes, expr.literal) != std::string_view::npos;
  }
  if (!expr.required) {
    // Too many texts for the rule, or a case-insensitive expression: the
    // texts every line with a hit holds, looked for the same way.
    if (!expr.line_atoms) return true;
    for (const auto& atom : *expr.line_atoms) {
      if (tavrin_platform::text::contains_ascii_folded(bytes, atom)) return true;
    }
    return expr.line_atoms_fold && tavrin_platform::text::folds_into_ascii(bytes);
  }
  std::vector<int> present;
  for (std::size_t i = 0; i < expr.atoms.size(); ++i) {
    const auto& atom = expr.atoms[i];
    const bool ascii =
        std::all_of(atom.begin(), atom.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii || unsafe_for_raw_test(atom) || tavrin_platform::text::contains_ascii_folded(bytes, atom)) {
      present.push_back(static_cast<int>(i));
    }
  }
  std::vector<int> potential;
  expr.required->AllPotentials(present, &potential);
  return !potential.empty() || (expr.atoms_fold && tavrin_platform::text::folds_into_ascii(bytes));
}

// The same text, always decoded and normalised into `storage`, without the
// shortcut for text that needs neither.
std::string_view decoded_text(std::string_view bytes, std::string& storage) {
  std::string decoded = unicode::lossy_utf8(bytes);
  storage.clear();
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    if (decoded[i] != '\r') {
      storage.push_back(decoded[i]);
      continue;
    }
    storage.push_back('\n');
    if (i + 1 < decoded.size() && decoded[i + 1] == '\n') ++i;
  }
  return storage;
}

// One file's text, split into lines only once a hit needs line numbers or
// context.
class FileLines {
 public:
  explicit FileLines(std::string_view text) : text_(text) {}

  // Start and end (exclusive, before its line feed) of the line holding
  // byte `pos`.
  std::pair<std::size_t, std::size_t> line_around(std::size_t pos) const {
    const void* before = pos > 0 ? memrchr(text_.data(), '\n', pos) : nullptr;
    std::size_t start = before ? static_cast<std::size_t>(static_cast<const char*>(before) - text_.data()) + 1 : 0;
    const void* nl = pos < text_.size() ? std::memchr(text_.data() + pos, '\n', text_.size() - pos) : nullptr;
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) : text_.size();
    return {start, end};
  }

  void index() {
    if (!starts_.empty()) return;
    starts_.push_back(0);
    std::size_t pos = 0;
    while (const void* nl = std::memchr(text_.data() + pos, '\n', text_.size() - pos)) {
      pos = static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1;
      starts_.push_back(pos);
    }
    for (std::size_t i = 0; i < starts_.size(); ++i) {
      auto line = at(i);
      if (line.size() > kMaxLineChars && unicode::count_chars(line) > kMaxLineChars) long_lines_.push_back(i);
    }
  }

  // Whether the line starting at `start` or one of the `c` lines before
  // or after it is longer than the printed limit, without an index.
  bool long_line_near(std::size_t start, std::uint64_t c) const {
    auto is_long = [&](std::size_t from, std::size_t to) {
      auto line = text_.substr(from, to - from);
      return line.size() > kMaxLineChars && unicode::count_chars(line) > kMaxLineChars;
    };
    auto [from, to] = line_around(start);
    if (is_long(from, to)) return true;
    std::size_t before = from;
    for (std::uint64_t k = 0; k < c && before > 0; ++k) {
      auto [f, t] = line_around(before - 1);
      if (is_long(f, t)) return true;
      before = f;
    }
    std::size_t after = to;
    for (std::uint64_t k = 0; k < c && after < text_.size(); ++k) {
      auto [f, t] = line_around(after + 1);
      if (is_long(f, t)) return true;
      after = t;
    }
    return false;
  }

  std::size_t count() const { return starts_.size(); }
  // 0-based number of the line that starts at `start`.
  std::size_t number_of(std::size_t start) const {
    return static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), start) - starts_.begin()) - 1;
  }
  std::string_view at(std::size_t i) const {
    std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] - 1 : text_.size();
    return text_.substr(starts_[i], end - starts_[i]);
  }
  // Whether a line in [first, last] is longer than the printed limit.
  bool any_long(std::size_t first, std::size_t last) const {
    auto it = std::lower_bound(long_lines_.begin(), long_lines_.end(), first);
    return it != long_lines_.end() && *it <= last;
  }

 private:
  std::string_view text_;
  std::vector<std::size_t> starts_;
  std::vector<std::size_t> long_lines_;
};

// The lines of one file's text that hold one of the expression's line
// texts, in order; the caller tests each with the expression. Where such
// lines come densely, one run of the engine over the rest of the text
// costs less than a run per line: `dense` says when to switch.
class CandidateLines {
 public:
  CandidateLines(std::string_view text, const std::vector<std::string>& atoms) : text_(text), atoms_(atoms) {
    next_.reserve(atoms.size());
    for (const auto& atom : atoms) next_.push_back(tavrin_platform::text::find_ascii_folded(text, atom));
  }
  // The start of the first such line from `pos` on, a line start; npos
  // when there is none.
  std::size_t next(std::size_t pos) {
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (next_[i] != std::string_view::npos && next_[i] < pos) {
        next_[i] = tavrin_platform::text::find_ascii_folded(text_, atoms_[i], pos);
      }
      best = std::min(best, next_[i]);
    }
    if (best == std::string_view::npos) return best;
    ++found_;
    if (best == pos) return pos;
    const void* nl = memrchr(text_.data() + pos, '\n', best - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1 : pos;
  }
  // Past a few dozen lines, more than one per this many bytes read so far.
  bool dense(std::size_t pos) const { return found_ > 32 && found_ * kBytesPerLine > pos; }

 private:
  static constexpr std::size_t kBytesPerLine = 160;
  std::string_view text_;
  const std::vector<std::string>& atoms_;
  std::vector<std::size_t> next_;
  std::size_t found_ = 0;
};

class Searcher {
 public:
  Searcher(const SearchJob& job, SearchOutcome& out) : job_(job), out_(out) {}

  // Searches one file's text, or a run of its whole lines whose first is
  // line `first_line` (counting from 0); false once the match limit stops
  // the search.
  bool search(std::string_view text, const std::string& display, std::size_t first_line = 0) {
    first_line_ = first_line;
    FileLines lines(text);
    const RE2& line_re = *job_.expr->line;
    std::optional<CandidateLines> candidates;
    if (job_.strategy == Strategy::fast && job_.expr->literal.empty() && job_.expr->line_atoms &&
        !(job_.expr->line_atoms_fold && tavrin_platform::text::folds_into_ascii(text))) {
      candidates.emplace(text, *job_.expr->line_atoms);
    }
    std::size_t pos = 0;
    for (;;) {
      std::size_t start, end;
      if (candidates && candidates->dense(pos) && job_.expr->buffer) candidates.reset();
      if (job_.strategy == Strategy::plain) {
        if (pos > text.size()) return true;
        start = pos;
        const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      } else if (!job_.expr->literal.empty()) {
        const auto& lit = job_.expr->literal;
        if (pos > text.size()) return true;
        const std::size_t at = tavrin_platform::text::find_bytes(text, lit, pos);
        if (at == std::string_view::npos) return true;
        std::tie(start, end) = lines.line_around(at);
      } else if (candidates) {
        if (pos > text.size()) return true;
        start = candidates->next(pos);
        if (start == std::string_view::npos) return true;
        const void* nl = std::memchr(text.data() + start, '\n', text.size() - start);
        end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      } else if (job_.expr->buffer) {
        re2::StringPiece hit;
        if (pos > text.size() ||
            !job_.expr->buffer->Match(text, pos, text.size(), RE2::UNANCHORED, &hit, 1)) {
          return true;
        }
        std::tie(start, end) = lines.line_around(static_cast<std::size_t>(hit.data() - text.data()));
      } else {
        if (pos > text.size()) return true;
        start = pos;
        const void* nl = std::memchr(text.data() + pos, '\n', text.size() - pos);
        end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) : text.size();
      }
      pos = end + 1;
      if (!RE2::PartialMatch(text.substr(start, end - start), line_re)) continue;
      record(lines, start, display);
      if (out_.matches >= job_.limit) {
        out_.limit_hit = true;
        return false;
      }
    }
  }

 private:
  void record(FileLines& lines, std::size_t start, const std::string& display) {
    ++out_.matches;
    if (out_.output_full) {
      // Nothing more is printed; only a long line in the window still
      // counts, and finding it needs no line numbers.
      if (!out_.lines_truncated && lines.long_line_near(start, job_.context)) out_.lines_truncated = true;
      return;
    }
    lines.index();
    const std::size_t n = lines.number_of(start);
    const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(job_.context, lines.count()));
    const std::size_t first = n >= c ? n - c : 0;
    const std::size_t last = std::min(lines.count() - 1, n + c);
    if (lines.any_long(first, last)) out_.lines_truncated = true;
    for (std::size_t i = first; i <= last && !out_.output_full; ++i) {
      auto [cut, was_cut] = truncate::truncate_line(lines.at(i), kMaxLineChars);
      if (!out_.output.empty()) out_.output.push_back('\n');
      const std::size_t number = first_line_ + i + 1;
      out_.output += i == n ? fmt::format("{}:{}: {}", display, number, cut) : fmt::format("{}-{}- {}", display, number, cut);
      if (out_.output.size() > kOutputByteLimit) out_.output_full = true;
    }
  }

  const SearchJob& job_;
  SearchOutcome& out_;
  std::size_t first_line_ = 0;
};

// How much of a file is held at once when it is searched in runs of lines.
// A large file read whole costs fresh memory as large as the file, and
// every pass over it misses the caches; in runs, the same buffer serves
// every run and stays in the cache for all the passes over it.
constexpr std::size_t kRunBytes = 256 * 1024;

// Reads a regular file and searches its text; false once the match limit
// stops the search. `buffer` and `storage` are kept from file to file so
// that their memory is neither handed back nor cleared again. The first
// bytes are read alone; unless they show a binary file, the rest follows.
// Without context lines, a file larger than kRunBytes is searched in runs
// of whole lines, each cut just before a line end ("\n" or "\r\n"): lines
// end only at ASCII bytes, so each run decodes as that part of the whole
// text does, and its lines are the file's own, numbered on from the last
// run's. With context, lines before and after a hit may lie in other runs,
// so the whole file is read first. A file that cannot be opened, is not a
// regular file, is binary, or fails to read gives no hits.
bool search_file(const FileToSearch& file, const SearchJob& job, Searcher& searcher, SearchOutcome& out,
                 std::string& buffer, std::string& storage) {
  int fd;
  do {
    fd = ::open(file.path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return true;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // The size is a hint only: a file may change while it is read.
  // Room for the whole file only once its first bytes passed the sniff:
  // a large binary file then costs no more memory than a small one.
  const bool in_runs = job.context == 0;
  std::size_t room = std::max<std::size_t>(static_cast<std::size_t>(st.st_size) + 1, kBinarySniffBytes);
  if (in_runs) room = std::min(room, kRunBytes);
  if (buffer.size() < kBinarySniffBytes) buffer.resize(kBinarySniffBytes);
  // A read that fails part way takes back what the file's earlier runs
  // added, as if the file had not been searched at all.
  const std::uint64_t matches_before = out.matches;
  const bool truncated_before = out.lines_truncated, full_before = out.output_full;
  const std::size_t output_before = out.output.size();
  std::size_t first_line = 0;
  auto search_run = [&](std::string_view raw, bool last) {
    if (may_hold_hit(*job.expr, raw)) {
      auto text = line_text(raw, storage);
      if (!searcher.search(text, file.display, first_line)) return false;
      if (!last) first_line += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    } else if (!last) {
      auto text = std::memchr(raw.data(), '\r', raw.size()) ? line_text(raw, storage) : raw;
      first_line += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    }
    return true;
  };
  std::size_t used = 0;
  bool sniffed = false;
  for (;;) {
    if (!sniffed && used >= kBinarySniffBytes) {
      if (std::memchr(buffer.data(), '\0', kBinarySniffBytes)) return true;
      sniffed = true;
      if (buffer.size() < room) buffer.resize(room);
    }
    if (used == buffer.size() && in_runs && sniffed) {
      // The whole lines held so far, up to the last line end, are one run;
      // the unfinished last line moves to the front. A line longer than
      // the buffer grows it.
      if (const void* nl = memrchr(buffer.data(), '\n', used)) {
        const auto cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buffer.data());
        const std::size_t end = cut > 0 && buffer[cut - 1] == '\r' ? cut - 1 : cut;
        if (!search_run(std::string_view(buffer.data(), end), false)) return false;
        used -= cut + 1;
        std::memmove(buffer.data(), buffer.data() + cut + 1, used);
        continue;
      }
    }
    if (used == buffer.size()) buffer.resize(std::max<std::size_t>(used * 2, 64 * 1024));
    // Until the sniff, read no further than its end, so a binary file costs
    // one short read.
    const std::size_t want = sniffed ? buffer.size() - used : kBinarySniffBytes - used;
    const ssize_t n = ::read(fd, buffer.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.matches = matches_before;
      out.lines_truncated = truncated_before;
      out.output_full = full_before;
      out.output.resize(output_before);
      return true;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (!sniffed && std::memchr(buffer.data(), '\0', used)) return true;
  return search_run(std::string_view(buffer.data(), used), true);
}

SearchOutcome run_search(const SearchJob& job) {
  SearchOutcome out;
  std::vector<FileToSearch> files;
  try {
    if (!job.is_dir) {
      files.push_back({job.path, unicode::lossy_utf8(job.path.filename().string())});
    } else {
      auto walker = walk(job.path, job.glob, job.cancel);
      if (!walker) {
        out.error = walker.error();
        return out;
      }
      while (auto entry = walker->next()) {
        if (entry->depth == 0 || entry->type != tavrin_platform::EntryType::file) continue;
        files.push_back({std::move(entry->path), display_text(entry->relative)});
      }
    }
  } catch (const tavrin_platform::Cancelled& e) {
    out.error = e.what();
    return out;
  }

  Searcher searcher(job, out);
  std::string storage, buffer;
  for (const auto& file : files) {
    if (job.cancel.is_cancelled()) {
      out.error = tavrin_platform::Cancelled().what();
      return out;
    }
    if (job.strategy == Strategy::plain) {
      auto bytes = file_access::read_regular_file(file.path);
      if (!bytes) continue;
      std::string_view data = *bytes;
      if (std::memchr(data.data(), '\0', std::min(data.size(), kBinarySniffBytes))) continue;
      if (!searcher.search(decoded_text(data, storage), file.display)) break;
      continue;
    }
    if (!search_file(file, job, searcher, out, buffer, storage)) break;
  }
  return out;
}

}  // namespace

Result<tavrin_platform::Walker, std::string> walk(const fs::path& dir, const std::optional<std::string>& glob,
                                                  std::optional<CancellationToken> cancel) {
  tavrin_platform::WalkOptions options;
  if (glob) options.file_glob = glob->find('/') != std::string::npos ? *glob : fmt::format("**/{}", *glob);
  options.cancel = std::move(cancel);
  try {
    return tavrin_platform::Walker(dir, std::move(options));
  } catch (const tavrin_platform::GlobError& e) {
    return Err(fmt::format("Invalid glob: {}", e.what()));
  }
}

std::string GrepTool::description() const {
  return "Search file contents for a pattern. Returns matching lines with file paths and line numbers. Respects "
         ".gitignore. Output is truncated to 100 matches or 50KB (whichever is hit first). Long lines are "
         "truncated to 500 chars.";
}

Json GrepTool::parameters() const {
  auto prop = [](const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
  };
  return Json{
      {"type", "object"},
      {"properties",
       {{"pattern", prop("string", "Search pattern (regex or literal string)")},
        {"path", prop("string", "Directory or file to search (default: current directory)")},
        {"glob", prop("string", "Filter files by glob pattern, e.g. '*.ts' or '**/*.spec.ts'")},
        {"ignoreCase", prop("boolean", "Case-insensitive search (default: false)")},
        {"literal", prop("boolean", "Treat pattern as literal string instead of regex (default: false)")},
        {"context", prop("number", "Number of lines to show before and after each match (default: 0)")},
        {"limit", prop("number", "Maximum number of matches to return (default: 100)")}}},
      {"required", Json::array({"pattern"})}};
}

Task<tool::ToolOutcome> GrepTool::execute(std::string, Json args, CancellationToken cancel, tool::OnUpdate) const {
  const Json null;
  auto arg = [&](const char* key) -> const Json& {
    if (!args.is_object()) return null;
    auto it = args.find(key);
    return it != args.end() ? *it : null;
  };
  const Json& pattern_arg = arg("pattern");
  if (!pattern_arg.is_string()) co_return tool::ToolError::from("pattern is required");
  const std::string pattern = pattern_arg.get<std::string>();
  const Json& path_arg = arg("path");
  SearchJob job;
  job.path = resolve_to_cwd(path_arg.is_string() ? path_arg.get_ref<const std::string&>() : ".", cwd_);
  if (const Json& g = arg("glob"); g.is_string()) job.glob = g.get<std::string>();
  bool ignore_case = false;
  if (const Json& a = arg("ignoreCase"); a.is_boolean()) {
    ignore_case = a.get<bool>();
  } else if (const Json& b = arg("ignore_case"); b.is_boolean()) {
    ignore_case = b.get<bool>();
  }
  const Json& literal_arg = arg("literal");
  const bool literal = literal_arg.is_boolean() && literal_arg.get<bool>();
  if (const Json& c = arg("context"); c.is_number()) job.context = saturating_count(c.get<double>());
  if (const Json& l = arg("limit"); l.is_number()) job.limit = std::max<std::uint64_t>(saturating_count(l.get<double>()), 1);
  job.cancel = cancel;
  job.strategy = strategy_;

  auto stat_job = [path = job.path]() -> std::optional<bool> {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
  };
  std::optional<bool> is_dir;
  try {
    is_dir = co_await tavrin_platform::spawn_blocking(stat_job);
  } catch (const std::exception& e) {
    co_return tool::ToolError::from(e.what());
  }
  if (!is_dir) {
    co_return tool::ToolError::from(fmt::format("Path not found: {}", unicode::lossy_utf8(job.path.string())));
  }
  job.is_dir = *is_dir;

  const std::string expr_text = literal ? RE2::QuoteMeta(pattern) : pattern;
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!ignore_case);
  auto expr = std::make_shared<Expression>();
  expr->line = std::make_unique<RE2>(expr_text, options);
  if (!expr->line->ok()) co_return tool::ToolError::from(fmt::format("Invalid pattern: {}", expr->line->error()));
  if (buffer_search_is_exact(expr_text)) {
    auto buffer = std::make_unique<RE2>("(?m)" + expr_text, options);
    if (buffer->ok()) expr->buffer = std::move(buffer);
  }
  if (!ignore_case && (literal || RE2::QuoteMeta(pattern) == pattern)) expr->literal = pattern;
  if (expr->literal.empty() && !ignore_case) {
    // Even one byte is worth a pass: a vector scan for it costs far less
    // than running the expression over a file that lacks it. Rules of
    // many texts cost more passes than they save.
    constexpr int kMinAtom = 1;
    constexpr std::size_t kMaxAtoms = 8;
    auto required = std::make_unique<re2::FilteredRE2>(kMinAtom);
    int id = 0;
    if (required->Add(expr_text, options, &id) == RE2::NoError) {
      required->Compile(&expr->atoms);
      // With no texts to look for, every file passes anyway.
      if (!expr->atoms.empty() && expr->atoms.size() <= kMaxAtoms) {
        expr->required = std::move(required);
      } else {
        expr->atoms.clear();
      }
    }
  }
  expr->line_atoms = tavrin_platform::required_texts(*expr->line);
  expr->atoms_fold = any_ascii_letter(expr->atoms);
  expr->line_atoms_fold = expr->line_atoms && any_ascii_letter(*expr->line_atoms);
  job.expr = std::move(expr);
  const std::uint64_t limit = job.limit;

  auto search_job = [job = std::move(job)] { return run_search(job); };
  SearchOutcome out;
  try {
    out = co_await tavrin_platform::spawn_blocking(search_job);
  } catch (const std::exception& e) {
    co_return tool::ToolError::from(e.what());
  }
  if (out.error) co_return tool::ToolError::from(*out.error);
  if (out.matches == 0) {
    co_return tool::ToolResult::text("No matches found").with_details(Json{{"summary", "No matches"}});
  }

  truncate::TruncationOptions cut_options;
  cut_options.max_lines = std::numeric_limits<std::uint64_t>::max();
  auto cut = truncate::truncate_head(out.output, cut_options);
  std::vector<std::string> notices;
  if (out.limit_hit) {
    notices.push_back(fmt::format("{} matches limit reached. Use limit={} for more, or refine pattern", limit, limit * 2));
  }
  if (cut.truncated) notices.push_back(fmt::format("{} limit reached", truncate::format_size(kOutputByteLimit)));
  if (out.lines_truncated) {
    notices.push_back(fmt::format("Some lines truncated to {} chars. Use read tool to see full lines", kMaxLineChars));
  }
  std::string text = std::move(cut.content);
  if (!notices.empty()) text += fmt::format("\n\n[{}]", fmt::join(notices, ". "));
  Json details{{"summary", fmt::format("{} match{} for {}", out.matches, out.matches == 1 ? "" : "es", pattern)},
               {"match_limit_reached", out.limit_hit},
               {"lines_truncated", out.lines_truncated}};
  co_return tool::ToolResult::text(std::move(text)).with_details(std::move(details));
}

}  // namespace tavrin_agent::tools::grep
