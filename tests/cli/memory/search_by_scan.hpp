// The memory search as it ran before candidate lines were told by their
// bytes: the expression scans every file from its first byte. The store's
// search must give the same hits, in the same order.
#pragma once

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/memory/files.hpp"
#include "cli/memory/local_time.hpp"
#include "cli/memory/redact.hpp"
#include "cli/memory/store.hpp"
#include "platform/unicode.hpp"

namespace tavrin_test {

namespace reference_memory {

using namespace tavrin::memory;
namespace uni = tavrin_platform::unicode;

constexpr std::string_view kSep = " \u00b7 ";

inline bool digit(char c) { return c >= '0' && c <= '9'; }

// "- HH:MM", optionally followed by " · " and any text. Gives the clock
// text and the rest.
inline std::optional<std::pair<std::string_view, std::string_view>> log_line(std::string_view line) {
  if (line.size() < 7 || !line.starts_with("- ") || !digit(line[2]) || !digit(line[3]) || line[4] != ':' ||
      !digit(line[5]) || !digit(line[6])) {
    return std::nullopt;
  }
  const std::string_view clock = line.substr(2, 5), after = line.substr(7);
  if (after.empty()) return std::pair{clock, std::string_view()};
  if (!after.starts_with(kSep)) return std::nullopt;
  return std::pair{clock, after.substr(kSep.size())};
}

inline bool before(std::optional<std::int64_t> t, std::optional<std::int64_t> since) { return t && since && *t < *since; }
inline bool after(std::optional<std::int64_t> t, std::optional<std::int64_t> until) { return t && until && *t > *until; }

// Finds the lines of `text` that may hold a match: every line without a
// pattern; with one, the lines where a scan of the whole text (in
// multi-line mode, so anchors mean line edges) finds a match start. The
// caller gets the line and, when the scan's match lies inside it, where.
template <class OnLine>
void each_line(std::string_view text, const RE2* scan, OnLine on_line) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::string_view found;
    if (scan) {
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

// Local times of one day's clock texts; the conversion is asked once per
// hour of the day, as minutes within an hour never cross a change of the
// clock.
class DayClock {
 public:
  explicit DayClock(std::string_view day) : day_(day) {}
  std::optional<std::int64_t> at(std::string_view clock) {
    const int hour = (clock[0] - '0') * 10 + (clock[1] - '0');
    const int minute = (clock[3] - '0') * 10 + (clock[4] - '0');
    if (hour >= 24 || minute >= 60) return local_unix(day_, clock);
    if (!known_[hour]) {
      hours_[hour] = local_unix(day_, std::string(clock.substr(0, 2)) + ":00");
      known_[hour] = true;
    }
    if (!hours_[hour]) return std::nullopt;
    return *hours_[hour] + minute * 60;
  }

 private:
  std::string_view day_;
  std::optional<std::int64_t> hours_[24];
  bool known_[24] = {};
};

inline std::vector<Hit> search_by_scan(const MemoryStore& store, const RE2* pattern, std::optional<std::int64_t> since,
                                       std::optional<std::int64_t> until) {
  std::vector<Hit> hits;
  if (!store.has_root()) return hits;
  std::unique_ptr<RE2> scan;
  if (pattern) {
    RE2::Options options = pattern->options();
    options.set_log_errors(false);
    scan = std::make_unique<RE2>("(?m)" + pattern->pattern(), options);
    if (!scan->ok()) scan.reset();
  }
  auto matches = [&](std::string_view s) { return !pattern || RE2::PartialMatch(s, *pattern); };
  // A scan that could not be built checks every line.
  const RE2* scanner = pattern && scan ? scan.get() : nullptr;

  for (const std::string& day : store.log_days()) {
    const auto midnight = local_unix(day);
    if (midnight && ((since && *since > *midnight + 86400) || (until && *until < *midnight))) continue;
    const files::FileText file = files::read_text(store.log_path(day));
    const bool secrets = may_hold_secret(file.text);
    DayClock clock(day);
    each_line(file.text, scanner, [&](std::string_view line, std::string_view found) {
      const auto parsed = log_line(line);
      if (!parsed) return;
      const bool in_text = !found.empty() && found.data() >= parsed->second.data();
      if (!in_text && !matches(parsed->second)) return;
      const auto when = clock.at(parsed->first);
      if (before(when, since) || after(when, until)) return;
      std::string label = "log " + day + " ";
      label += parsed->first;
      hits.push_back(Hit{when, std::move(label), secrets ? scrub(parsed->second) : std::string(parsed->second)});
    });
  }
  if (!pattern) return hits;

  std::vector<std::pair<std::string, std::filesystem::path>> notes = {{"MEMORY.md", store.index_path()}};
  for (const std::string& topic : store.topics()) notes.emplace_back("memory/" + topic, store.root() / "memory" / topic);
  for (const auto& note : notes) {
    const std::string& label = note.first;
    const std::filesystem::path& path = note.second;
    // Redacted whole before it is cut into lines, so that a key block over
    // several lines is caught as one.
    const std::string text = scrub(files::read_text(path).text);
    each_line(text, scanner, [&](std::string_view line, std::string_view found) {
      if (uni::trim(line).empty() || (found.empty() && !matches(line))) return;
      std::string_view rest = line;
      while (rest.starts_with("- ")) rest.remove_prefix(2);
      std::optional<std::int64_t> when;
      if (rest.size() >= 10 && is_date(rest.substr(0, 10))) when = local_unix(rest.substr(0, 10));
      if (before(when, since) || after(when, until)) return;
      hits.push_back(Hit{when, label, std::string(uni::trim(line))});
    });
  }
  return hits;
}

}  // namespace reference_memory

using reference_memory::search_by_scan;

}  // namespace tavrin_test
