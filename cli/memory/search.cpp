// Search of one bot's memory by a pattern and by time, and the words a bot
// may use for a point in time.
#include <re2/re2.h>

#include <string.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>

#include "cli/memory/files.hpp"
#include "cli/memory/local_time.hpp"
#include "cli/memory/redact.hpp"
#include "cli/memory/store.hpp"
#include "platform/required_texts.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::memory {

namespace uni = tavrin_platform::unicode;

namespace {

constexpr std::string_view kFieldSep = " \u00b7 ";

bool digit(char c) { return c >= '0' && c <= '9'; }

// "- HH:MM", optionally followed by " · " and any text. Gives the clock
// text and the rest.
std::optional<std::pair<std::string_view, std::string_view>> log_line(std::string_view line) {
  if (line.size() < 7 || !line.starts_with("- ") || !digit(line[2]) || !digit(line[3]) || line[4] != ':' ||
      !digit(line[5]) || !digit(line[6])) {
    return std::nullopt;
  }
  const std::string_view clock = line.substr(2, 5), after = line.substr(7);
  // The empty text of a line of a clock alone still lies at the line's end:
  // a match in the clock is not inside it.
  if (after.empty()) return std::pair{clock, after};
  if (!after.starts_with(kFieldSep)) return std::nullopt;
  return std::pair{clock, after.substr(kFieldSep.size())};
}

bool ends_before(std::optional<std::int64_t> t, std::optional<std::int64_t> since) { return t && since && *t < *since; }
bool after(std::optional<std::int64_t> t, std::optional<std::int64_t> until) { return t && until && *t > *until; }

// The lines of a text that hold one of a pattern's required texts, in
// order. A line without one holds no match of the pattern, nor any part of
// the text a match of the scan spans, so it can be no hit.
class CandidateLines {
 public:
  CandidateLines(std::string_view text, const std::vector<std::string>& atoms) : text_(text), atoms_(atoms) {
    next_.reserve(atoms.size());
    for (const auto& atom : atoms) next_.push_back(tavrin_platform::text::find_ascii_folded(text, atom));
  }
  bool any() const {
    return std::any_of(next_.begin(), next_.end(), [](std::size_t at) { return at != std::string_view::npos; });
  }
  // The start of the first such line at or after `pos`, a line start.
  std::size_t next(std::size_t pos) {
    std::size_t best = std::string_view::npos;
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (next_[i] != std::string_view::npos && next_[i] < pos) {
        next_[i] = tavrin_platform::text::find_ascii_folded(text_, atoms_[i], pos);
      }
      best = std::min(best, next_[i]);
    }
    first_ = best;
    if (best == std::string_view::npos || best == pos) return best;
    const void* nl = ::memrchr(text_.data() + pos, '\n', best - pos);
    return nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - text_.data()) + 1 : pos;
  }
  // After `next`, the earliest of the texts there: the first in the list
  // of those that occur at the earliest place.
  std::string_view first() const {
    for (std::size_t i = 0; i < atoms_.size(); ++i) {
      if (next_[i] == first_) return text_.substr(first_, atoms_[i].size());
    }
    return {};
  }

 private:
  std::string_view text_;
  const std::vector<std::string>& atoms_;
  std::vector<std::size_t> next_;
  std::size_t first_ = std::string_view::npos;
};

// Finds the lines of `text` that may hold a match: every line without a
// pattern; with one, the lines where a scan of the whole text (in
// multi-line mode, so anchors mean line edges) finds a match start. The
// caller gets the line and, when the scan's match lies inside it, where.
// With `candidates`, the scan starts only at lines that may be hits: the
// lines it skips hold no hit, and a match start it finds from a later line
// start is the one it would have found from an earlier start anyway. When
// the candidates' texts are the pattern's words (`words_only`), the
// earliest of them is the scan's match, and the scan is not run.
template <class OnLine>
void each_line(std::string_view text, const RE2* scan, CandidateLines* candidates, bool words_only, OnLine on_line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (candidates) {
      pos = candidates->next(pos);
      if (pos == std::string_view::npos) return;
    }
    std::string_view found;
    if (candidates && words_only) {
      found = candidates->first();
    } else if (scan) {
      re2::StringPiece m;
      if (!scan->Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) return;
      const std::size_t at = static_cast<std::size_t>(m.data() - text.data());
      const std::size_t nl = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
      pos = std::max(pos, nl == std::string_view::npos ? 0 : nl + 1);
      found = m;
    }
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool inside = found.data() >= line.data() && found.data() + found.size() <= line.data() + line.size();
    on_line(line, inside ? found : std::string_view());
    pos = end + 1;
  }
}

// Local times of one day's clock texts: its whole hours, told together on
// the first ask, and the minutes within an hour. On a day whose hours do
// not follow each other an hour apart, a change of the clock may fall
// within an hour (half an hour on Lord Howe Island), so each clock text is
// converted by itself.
class DayClock {
 public:
  explicit DayClock(std::string_view day) : day_(day) {}
  std::optional<std::int64_t> at(std::string_view clock) {
    const int hour = (clock[0] - '0') * 10 + (clock[1] - '0');
    const int minute = (clock[3] - '0') * 10 + (clock[4] - '0');
    if (hour >= 24 || minute >= 60) return local_unix(day_, clock);
    if (!hours_) {
      hours_ = local_hours(day_);
      const auto& h = *hours_;
      regular_ = h[0] && local_unix(day_, "24:00") == *h[0] + 86400;
      for (int i = 1; regular_ && i < 24; ++i) regular_ = h[i] == *h[0] + std::int64_t{i} * 3600;
    }
    if (!regular_) return local_unix(day_, clock);
    return *(*hours_)[hour] + minute * 60;
  }

 private:
  std::string_view day_;
  std::optional<std::array<std::optional<std::int64_t>, 24>> hours_;
  bool regular_ = false;
};

// Local midnights of the dates notes open with; lines in a row mostly
// share one, and each conversion asks the system for its time zone again.
class NoteDates {
 public:
  std::optional<std::int64_t> at(std::string_view date) {
    if (date != date_) {
      date_.assign(date);
      midnight_ = local_unix(date);
    }
    return midnight_;
  }

 private:
  std::string date_;
  std::optional<std::int64_t> midnight_;
};

}  // namespace

std::vector<Hit> MemoryStore::search(const RE2* pattern, std::optional<std::int64_t> since,
                                     std::optional<std::int64_t> until) const {
  std::vector<Hit> hits;
  if (root_.empty()) return hits;
  std::unique_ptr<RE2> scan;
  if (pattern) {
    RE2::Options options = pattern->options();
    options.set_log_errors(false);
    scan = std::make_unique<RE2>("(?m)" + pattern->pattern(), options);
    if (!scan->ok()) scan.reset();
  }
  // A scan that could not be built checks every line.
  const RE2* scanner = pattern && scan ? scan.get() : nullptr;
  // A search by words is answered by the words themselves; any other
  // pattern, by the texts a line needs to be a hit, found without the
  // expression engine, then by the engine.
  const auto words = scanner ? tavrin_platform::folded_words(*pattern) : std::nullopt;
  const auto atoms = words ? words : scanner ? tavrin_platform::required_texts(*scanner) : std::nullopt;
  // The candidate lines of a text, when they can be told by its bytes.
  const auto candidates_in = [&](std::string_view text) -> std::optional<CandidateLines> {
    if (!atoms || tavrin_platform::text::folds_into_ascii(text)) return std::nullopt;
    return CandidateLines(text, *atoms);
  };
  // Whether the pattern matches inside `s`, a part of a text whose
  // candidate lines were told by its bytes when `by_bytes`.
  const auto matches = [&](std::string_view s, bool by_bytes) {
    if (!pattern) return true;
    if (words && by_bytes) {
      return std::any_of(words->begin(), words->end(),
                         [&](const std::string& w) { return tavrin_platform::text::contains_ascii_folded(s, w); });
    }
    return RE2::PartialMatch(s, *pattern);
  };

  // One room for every day's bytes, in turn.
  std::string bytes, name;
  const std::vector<std::string> days = log_days();
  const files::HeldDir log_dir(root_ / "memory" / "log");
  for (std::size_t read = 0; read < days.size(); ++read) {
    const std::string& day = days[read];
    // Once the answer's room runs short, it is made for as many hits as
    // the days so far foretell for all of them and a quarter more, within
    // eight times the room it had: a wide answer runs to megabytes, and
    // each doubling would move it whole into memory fresh from the system.
    // Room it does not use is never touched.
    if (read > 0 && hits.capacity() - hits.size() < hits.size() / read + 1) {
      const std::size_t foretold = hits.size() / read * days.size();
      hits.reserve(std::clamp(foretold + foretold / 4, hits.capacity() + hits.capacity() / 2,
                              std::max<std::size_t>(hits.capacity() * 8, 1024)));
    }
    if (since || until) {
      const auto midnight = local_unix(day);
      if (midnight && ((since && *since > *midnight + 86400) || (until && *until < *midnight))) continue;
    }
    // An unreadable day reads as empty, as a missing one.
    name.assign(day).append(".md");
    if (log_dir.read_bytes_into(name, bytes)) continue;
    // One pass tells whether the day is text and whether its candidate
    // lines can be told by its bytes.
    bool folds = false;
    if (bytes.empty() || !uni::is_valid_utf8(bytes, folds)) continue;
    std::optional<CandidateLines> candidates;
    if (atoms && !folds) candidates.emplace(bytes, *atoms);
    if (candidates && !candidates->any()) continue;
    DayClock clock(day);
    const bool by_bytes = candidates.has_value();
    each_line(bytes, scanner, candidates ? &*candidates : nullptr, words.has_value(),
              [&](std::string_view line, std::string_view found) {
      const auto parsed = log_line(line);
      if (!parsed) return;
      const bool in_text = !found.empty() && found.data() >= parsed->second.data();
      if (!in_text && !matches(parsed->second, by_bytes)) return;
      const auto when = clock.at(parsed->first);
      if (ends_before(when, since) || after(when, until)) return;
      std::string label;
      label.reserve(4 + day.size() + 1 + parsed->first.size());
      label.append(std::string_view("log ")).append(day).append(1, ' ').append(parsed->first);
      // Each hit's text is asked for a secret's shape by itself, in quick
      // passes over its bytes: most hits lack a byte every shape needs.
      hits.push_back(Hit{when, std::move(label), scrub(parsed->second)});
    });
  }
  if (!pattern) return hits;

  NoteDates dates;
  std::vector<std::pair<std::string, std::filesystem::path>> notes = {{"MEMORY.md", index_path()}};
  for (const std::string& topic : topics()) notes.emplace_back("memory/" + topic, root_ / "memory" / topic);
  for (const auto& note : notes) {
    const std::string& label = note.first;
    const std::filesystem::path& path = note.second;
    // Redacted whole before it is cut into lines, so that a key block over
    // several lines is caught as one.
    const std::string text = scrub(files::read_text(path).text);
    auto candidates = candidates_in(text);
    const bool by_bytes = candidates.has_value();
    each_line(text, scanner, candidates ? &*candidates : nullptr, words.has_value(),
              [&](std::string_view line, std::string_view found) {
      if (uni::trim(line).empty() || (found.empty() && !matches(line, by_bytes))) return;
      std::string_view rest = line;
      while (rest.starts_with("- ")) rest.remove_prefix(2);
      std::optional<std::int64_t> when;
      if (rest.size() >= 10 && is_date(rest.substr(0, 10))) when = dates.at(rest.substr(0, 10));
      if (ends_before(when, since) || after(when, until)) return;
      hits.push_back(Hit{when, label, std::string(uni::trim(line))});
    });
  }
  return hits;
}

std::optional<std::int64_t> parse_when(std::string_view input, std::int64_t now) {
  const std::string text = uni::to_lower(uni::trim(input));
  if (text.empty()) return std::nullopt;
  if (text == "today") return local_midnight(now);
  if (text == "yesterday") return local_midnight(now - 86400);
  const char unit = text.back();
  if (unit == 'h' || unit == 'd' || unit == 'w') {
    std::string_view digits = std::string_view(text).substr(0, text.size() - 1);
    // One sign at most: from_chars takes a "-" only.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (text.starts_with("+-")) digits = {};
    std::int64_t n = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (!digits.empty() && ec == std::errc() && ptr == digits.data() + digits.size()) {
      const std::int64_t scale = unit == 'h' ? 3600 : unit == 'd' ? 86400 : 604800;
      std::int64_t offset = 0, result = 0;
      if (__builtin_mul_overflow(n, scale, &offset) || __builtin_sub_overflow(now, offset, &result)) {
        return std::nullopt;
      }
      return result;
    }
  }
  if (is_date(text)) return local_unix(text);
  return std::nullopt;
}

}  // namespace tavrin::memory
