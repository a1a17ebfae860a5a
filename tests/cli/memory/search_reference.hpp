// The memory search done the plain way, as an oracle for the store's
// search: every file read whole, every line of it tried, and at every byte
// of a line the expression asked whether a match starts there. The store's
// search must give the same hits, in the same order.
#pragma once

#include <re2/re2.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/memory/local_time.hpp"
#include "cli/memory/redact.hpp"
#include "cli/memory/store.hpp"
#include "memory_fixture.hpp"
#include "platform/unicode.hpp"
#include "support/reference_utf8.hpp"

namespace tavrin::memory {

// A hit as a failed comparison shows it.
inline void PrintTo(const Hit& hit, std::ostream* os) {
  *os << "{" << (hit.when ? std::to_string(*hit.when) : "undated") << ", " << hit.source << " | "
      << testing::PrintToString(hit.text) << "}";
}

}  // namespace tavrin::memory

namespace tavrin_test {

namespace reference_memory {

// A file's text: empty when it is missing or not UTF-8.
inline std::string text_of(const std::filesystem::path& path) {
  std::string bytes = slurp(path);
  return reference_valid_utf8(bytes) ? bytes : std::string();
}

// One line of a text: its characters without the line end ("\n", "\r\n"),
// and the bytes a match may start at: its own and its line feed.
struct Line {
  std::string_view text;
  std::size_t first = 0, last = 0;  // offsets in the whole text, inclusive
};

inline std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\n') ++end;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back({line, start, end});
    start = end + 1;
  }
  return lines;
}

// Where the pattern, read in multi-line mode over the whole text, first
// matches starting inside `line`; none when no match starts there. With no
// such reading (no pattern, or one that cannot be read so), every line is a
// candidate and no place is known.
struct Candidate {
  bool any = false;
  std::string_view match;
};

inline Candidate candidate(std::string_view text, const Line& line, const RE2* multi_line) {
  if (!multi_line) return {true, {}};
  for (std::size_t at = line.first; at <= line.last; ++at) {
    re2::StringPiece m;
    if (multi_line->Match(text, at, text.size(), RE2::ANCHOR_START, &m, 1)) return {true, std::string_view(m.data(), m.size())};
  }
  return {};
}

// Whether a (non-empty) place found lies within `part` of the line.
inline bool within(std::string_view found, std::string_view part) {
  return !found.empty() && found.data() >= part.data() && found.data() + found.size() <= part.data() + part.size();
}

inline bool is_digits(std::string_view s) {
  for (const char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

inline std::vector<tavrin::memory::Hit> search(const tavrin::memory::MemoryStore& store, const RE2* pattern,
                                               std::optional<std::int64_t> since, std::optional<std::int64_t> until) {
  using tavrin::memory::local_unix;
  std::vector<tavrin::memory::Hit> hits;
  if (!store.has_root()) return hits;
  std::unique_ptr<RE2> multi_line;
  if (pattern) {
    RE2::Options options = pattern->options();
    options.set_log_errors(false);
    multi_line = std::make_unique<RE2>("(?m)" + pattern->pattern(), options);
    if (!multi_line->ok()) multi_line.reset();
  }
  const auto out_of_bounds = [&](std::optional<std::int64_t> t) {
    return t && ((since && *t < *since) || (until && *t > *until));
  };
  const std::string sep = " \u00b7 ";

  for (const std::string& day : store.log_days()) {
    // A day is not read when the bounds leave out the day after its
    // midnight as a whole.
    const auto midnight = local_unix(day);
    if (midnight && ((since && *since > *midnight + 86400) || (until && *until < *midnight))) continue;
    const std::string text = text_of(store.log_path(day));
    for (const Line& line : lines_of(text)) {
      const Candidate c = candidate(text, line, multi_line.get());
      if (!c.any) continue;
      // "- HH:MM", then nothing or " · " and the line's text.
      const std::string_view l = line.text;
      if (l.size() < 7 || l.substr(0, 2) != "- " || !is_digits(l.substr(2, 2)) || l[4] != ':' || !is_digits(l.substr(5, 2)))
        continue;
      std::string_view rest = l.substr(7);
      if (!rest.empty() && rest.substr(0, sep.size()) != sep) continue;
      if (!rest.empty()) rest.remove_prefix(sep.size());
      if (pattern && !within(c.match, rest) && !RE2::PartialMatch(rest, *pattern)) continue;
      const auto when = local_unix(day, l.substr(2, 5));
      if (out_of_bounds(when)) continue;
      hits.push_back({when, "log " + day + " " + std::string(l.substr(2, 5)), tavrin::memory::scrub(rest)});
    }
  }
  if (!pattern) return hits;

  std::vector<std::pair<std::string, std::filesystem::path>> notes = {{"MEMORY.md", store.index_path()}};
  for (const std::string& topic : store.topics()) notes.emplace_back("memory/" + topic, store.root() / "memory" / topic);
  for (const auto& [label, path] : notes) {
    // Redacted whole, so that a secret over several lines is caught.
    const std::string text = tavrin::memory::scrub(text_of(path));
    for (const Line& line : lines_of(text)) {
      const Candidate c = candidate(text, line, multi_line.get());
      const std::string_view trimmed = tavrin_platform::unicode::trim(line.text);
      if (!c.any || trimmed.empty()) continue;
      if (!within(c.match, line.text) && !RE2::PartialMatch(line.text, *pattern)) continue;
      std::string_view undashed = line.text;
      while (undashed.substr(0, 2) == "- ") undashed.remove_prefix(2);
      std::optional<std::int64_t> when;
      const std::string_view date = undashed.substr(0, 10);
      if (date.size() == 10 && is_digits(date.substr(0, 4)) && date[4] == '-' && is_digits(date.substr(5, 2)) &&
          date[7] == '-' && is_digits(date.substr(8, 2))) {
        when = local_unix(date);
      }
      if (out_of_bounds(when)) continue;
      hits.push_back({when, label, std::string(trimmed)});
    }
  }
  return hits;
}

}  // namespace reference_memory

}  // namespace tavrin_test
