// The four edits of MEMORY.md, the daily-log append and the texts of
// entries. Each edit reads the current file, builds the new content in
// memory and writes it back whole under the root's lock.
#include <mutex>

#include "cli/memory/files.hpp"
#include "cli/memory/local_time.hpp"
#include "cli/memory/redact.hpp"
#include "cli/memory/store.hpp"
#include "platform/unicode.hpp"

namespace tavrin::memory {

namespace uni = tavrin_platform::unicode;

namespace {

constexpr std::string_view kDot = "\u00b7";
constexpr std::string_view kSep = " \u00b7 ";

constexpr const char* kPassFact = "Pass the fact to remember.";
constexpr const char* kPassPassage = "Pass the exact passage to change as old_text.";
constexpr const char* kPassNewText = "Pass the new text.";
constexpr const char* kPassNewFact = "Pass the new fact.";
constexpr const char* kPassEvent = "Pass what happened.";
constexpr const char* kOneLine = "Pass a passage from one line.";

// Leading "- " list marks and surrounding white space removed; a lone "-"
// left over is a mark whose space was trimmed away.
std::string_view strip_marks(std::string_view s) {
  // Stacked marks all come off: "- - tea" gives "tea". The result is a view into the caller's
  // bytes, which must outlive it.
  s = uni::trim(s);
  while (s.starts_with("- ")) s = uni::trim(s.substr(2));
  return s == "-" ? std::string_view() : s;
}

// Decodes whole code points, so white space of several bytes is skipped too. A byte that does not
// decode (n == 0) stops the scan.
std::size_t skip_white(std::string_view s, std::size_t pos) {
  while (pos < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = uni::decode_at(s, pos, cp, bad);
    if (n == 0 || !uni::is_white_space(cp)) break;
    pos += n;
  }
  return pos;
}

// Removes a leading date (with an optional middle dot) and a leading
// "from ... ·" source, once each.
std::string_view without_entry_prefix(std::string_view s) {
  // In "DATE · from chat · likes tea" the date fills bytes 0 to 9, the first dot moves p to 14,
  // where "from " starts, and the dot at 24 moves it to 27, "likes tea". A "from " with no dot
  // after it belongs to the fact, so "from Oslo" stays whole.
  std::size_t p = 0;
  if (s.size() >= 10 && is_date(s.substr(0, 10))) {
    p = skip_white(s, 10);
    if (s.substr(p).starts_with(kDot)) p = skip_white(s, p + kDot.size());
  }
  if (s.substr(p).starts_with("from ")) {
    const std::size_t dot = s.find(kDot, p + 5);
    if (dot != std::string_view::npos) p = skip_white(s, dot + kDot.size());
  }
  return s.substr(p);
}

// Folds ASCII letters only: "Tea" equals "tea", but "É" and "é" differ. Folding keeps the length,
// so unequal sizes settle it at once.
bool same_fact(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The bounds of the line that holds byte `pos`, its "\n" excluded.
std::pair<std::size_t, std::size_t> line_around(std::string_view text, std::size_t pos) {
  // The search starts at pos - 1 so that a newline at `pos` ends this line rather than starting
  // it. At 0 the subtraction would wrap and search the whole text. For "ab\ncd" and pos 4 the
  // bounds are 3 and 5.
  const std::size_t nl = pos == 0 ? std::string_view::npos : text.rfind('\n', pos - 1);
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t end = text.find('\n', pos);
  if (end == std::string_view::npos) end = text.size();
  return {start, end};
}

// A blank source counts as none, so no empty source field is written.
std::optional<std::string_view> given(std::optional<std::string_view> source) {
  if (!source) return std::nullopt;
  const std::string_view s = uni::trim(*source);
  return s.empty() ? std::nullopt : std::optional(s);
}

// A file may lack its last newline, and the next entry would then run on from the old last line.
// Empty text stays empty, so a new file gets no blank first line.
void end_line(std::string& text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
}

// Nothing but white space, "~" and middle dots: what a cut leaves of an
// entry whose fact is gone.
bool only_marks(std::string_view s) {
  // Empty text gives true. A byte that does not decode counts as content, which keeps its line
  // from being deleted.
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp;
    std::size_t bad;
    const std::size_t n = uni::decode_at(s, i, cp, bad);
    if (n == 0 || !(uni::is_white_space(cp) || cp == U'~' || cp == U'\u00b7')) return false;
    i += n;
  }
  return true;
}

// The member order matters: `guard` is built from `lock` and is destroyed before it, so the mutex
// is unlocked while the pointer still holds it.
struct Held {
  std::shared_ptr<std::mutex> lock;
  std::unique_lock<std::mutex> guard;
  explicit Held(const std::filesystem::path& root) : lock(files::root_lock(root)), guard(*lock) {}
};

MemoryResult<std::string> read_for_edit(const std::filesystem::path& path) {
  files::FileText file = files::read_text(path);
  // An unreadable file would be replaced by the rewrite: refuse instead.
  if (file.error) return MemoryError::io(*file.error);
  return std::move(file.text);
}

}  // namespace

std::string normalise(std::string_view text) {
  const std::string collapsed = uni::collapse_white_space(text);
  // Copied into a string because the view points into `collapsed`, which ends with this function.
  return std::string(strip_marks(collapsed));
}

// The marks come off first, as the date is looked for at byte 0. The outcome has the same shape as
// normalise() of a bare fact, so the two can be compared.
std::string fact_of(std::string_view line) { return normalise(without_entry_prefix(strip_marks(line))); }

// Gives "- DATE · from chat · likes tea", or "- DATE · likes tea" without a source, the form that
// fact_of() takes apart again.
std::string entry_line(std::string_view date, std::optional<std::string_view> source, std::string_view fact) {
  std::string line = "- " + std::string(date);
  if (const auto s = given(source)) line += std::string(kSep) + "from " + std::string(*s);
  line += kSep;
  line += fact;
  return line;
}

MemoryResult<EditOutcome> MemoryStore::append_entry(std::string_view fact, std::optional<std::string_view> source,
                                                    std::int64_t now) const {
  if (auto r = check_root(); !r) return r.error();
  const std::string f = normalise(fact);
  if (f.empty()) return MemoryError::invalid(kPassFact);
  // Held from the read to the save; otherwise two edits could start from the same text and the
  // later save would drop the earlier one.
  Held held(root_);
  auto current = read_for_edit(index_path());
  if (!current) return current.error();
  std::string text = std::move(*current);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    // Date and source play no part, so a fact known from another day or chat is not added again. A
    // superseded line starts with "~~" and keeps its whole text as its fact, so it does not block
    // adding that fact anew.
    if (same_fact(fact_of(std::string_view(text).substr(pos, end - pos)), f)) return EditOutcome{EditOutcome::AlreadyKnown{}};
    pos = end + 1;
  }
  const std::string line = entry_line(local_time(now).date, source, f);
  end_line(text);
  text += line + "\n";
  if (auto saved = store_index(text); !saved) return saved.error();
  return EditOutcome{EditOutcome::Added{scrub(line)}};
}

// Takes no lock: replace(), remove() and supersede() call it while holding one, and locking a
// std::mutex twice on the same thread is undefined. The text is returned with the offset so that
// the edit applies to the very content that was searched.
MemoryResult<Located> MemoryStore::locate(std::string_view passage) const {
  const std::string_view p = uni::trim(passage);
  if (p.empty()) return MemoryError::invalid(kPassPassage);
  if (auto r = check_root(); !r) return r.error();
  auto current = read_for_edit(index_path());
  if (!current) return current.error();
  std::size_t count = 0, first = 0;
  // Steps over each match, so "aa" occurs once in "aaa". The empty passage refused above would
  // never advance here. Counting goes on past the second match because the error reports the
  // total.
  for (std::size_t at = current->find(p); at != std::string::npos; at = current->find(p, at + p.size())) {
    if (count++ == 0) first = at;
  }
  if (count == 0) return MemoryError::not_found();
  if (count > 1) return MemoryError::ambiguous(count);
  return Located{std::move(*current), first, p.size()};
}

MemoryResult<EditOutcome> MemoryStore::replace(std::string_view old_passage, std::string_view new_text) const {
  if (auto r = check_root(); !r) return r.error();
  const std::string replacement = normalise(new_text);
  if (replacement.empty()) return MemoryError::invalid(kPassNewText);
  Held held(root_);
  auto found = locate(old_passage);
  if (!found) return found.error();
  std::string text = std::move(found->text);
  // Only the passage changes, so a date or source outside it stays. Unlike in remove(), a passage
  // may cross lines here.
  text.replace(found->offset, found->length, replacement);
  if (auto saved = store_index(text); !saved) return saved.error();
  return EditOutcome{EditOutcome::Replaced{}};
}

MemoryResult<EditOutcome> MemoryStore::remove(std::string_view old_passage) const {
  if (auto r = check_root(); !r) return r.error();
  // A passage across lines has no one line to cut it from.
  if (uni::trim(old_passage).find('\n') != std::string_view::npos) return MemoryError::invalid(kOneLine);
  Held held(root_);
  auto found = locate(old_passage);
  if (!found) return found.error();
  std::string text = std::move(found->text);
  const auto [start, end] = line_around(text, found->offset);
  std::string cut = text.substr(start, end - start);
  // The offset counts from the start of the file: with the line at 40 and the passage at 55, the
  // cut begins at byte 15.
  cut.erase(found->offset - start, found->length);
  // Cutting "likes tea" from "- DATE · likes tea" leaves only the date and a dot, whose fact is
  // empty, so the whole line goes.
  if (only_marks(fact_of(cut))) {
    // The extra byte is the newline, which would otherwise stay as a blank line; a last line
    // without one has nothing more to take.
    text.erase(start, end < text.size() ? end - start + 1 : end - start);
  } else {
    text.replace(start, end - start, cut);
  }
  if (auto saved = store_index(text); !saved) return saved.error();
  return EditOutcome{EditOutcome::Removed{}};
}

MemoryResult<EditOutcome> MemoryStore::supersede(std::string_view old_passage, std::string_view new_fact,
                                                 std::optional<std::string_view> source, std::int64_t now) const {
  if (auto r = check_root(); !r) return r.error();
  const std::string f = normalise(new_fact);
  if (f.empty()) return MemoryError::invalid(kPassNewFact);
  Held held(root_);
  auto found = locate(old_passage);
  if (!found) return found.error();
  std::string text = std::move(found->text);
  const std::string date = local_time(now).date;
  auto [start, end] = line_around(text, found->offset);
  // A CRLF line keeps its "\r".
  const bool crlf = end > start && text[end - 1] == '\r';
  if (crlf) --end;
  // `body` points into `text`, so `struck` is built in full before the replacement changes that
  // buffer.
  const std::string_view body = strip_marks(std::string_view(text).substr(start, end - start));
  // "- DATE · likes tea" becomes "- ~~DATE · likes tea~~ · superseded DATE". A line already struck
  // keeps its first mark, but the new fact is still appended below.
  if (!body.starts_with("~~")) {
    const std::string struck = "- ~~" + std::string(body) + "~~" + std::string(kSep) + "superseded " + date;
    text.replace(start, end - start, struck);
  }
  const std::string line = entry_line(date, source, f);
  end_line(text);
  text += line + "\n";
  if (auto saved = store_index(text); !saved) return saved.error();
  return EditOutcome{EditOutcome::Superseded{scrub(line)}};
}

MemoryResult<std::string> MemoryStore::append_log(std::string_view event, std::optional<std::string_view> source,
                                                  std::int64_t now) const {
  if (auto r = check_root(); !r) return r.error();
  const std::string e = normalise(event);
  if (e.empty()) return MemoryError::invalid(kPassEvent);
  // One reading of the clock gives both the time in the line and the date of the file, so they
  // agree around midnight.
  const LocalTime at = local_time(now);
  std::string line = "- " + at.time;
  if (const auto s = given(source)) line += std::string(kSep) + std::string(*s);
  line += std::string(kSep) + e;
  // The whole line: a source can carry a secret as well as the event.
  line = scrub(line);
  const auto path = log_path(at.date);
  // The log shares the root's lock with the edits of the index. Nothing is compared with earlier
  // lines, so the same event logged twice appears twice.
  Held held(root_);
  auto current = read_for_edit(path);
  if (!current) return current.error();
  std::string text = std::move(*current);
  end_line(text);
  text += line + "\n";
  if (auto written = write_file(path, text); !written) return written.error();
  return line;
}

}  // namespace tavrin::memory
