#include "cli/memory/local_time.hpp"

#include <charconv>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace tavrin::memory {

namespace {

std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int32_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits at `sep` into at most `n` parts; the last part keeps any further
// separators (so it fails to parse as a number).
std::optional<std::int32_t> part(std::string_view text, char sep, int index, int n) {
  for (int i = 0; i < index; ++i) {
    const auto p = text.find(sep);
    if (p == std::string_view::npos) return std::nullopt;
    text.remove_prefix(p + 1);
  }
  if (index < n - 1) text = text.substr(0, text.find(sep));
  return parse_i32(text);
}

bool fits_int(std::int64_t v) { return v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max(); }

std::optional<std::int64_t> to_unix(std::tm tm) {
  tm.tm_isdst = -1;
  errno = 0;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || t < 0) return std::nullopt;
  return static_cast<std::int64_t>(t);
}

bool local(std::int64_t t, std::tm& out) {
  if (t < std::numeric_limits<std::time_t>::min() || t > std::numeric_limits<std::time_t>::max()) return false;
  const std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

// Whether the hours of the day that starts at `midnight` follow each other
// one hour apart: the offset from UTC read back for each of them, and for
// the hours either side as far as a change of the clock could carry a time
// of the day (four hours: more than any daylight-saving shift), is the same,
// and each reads as its own hour of that date. Then no hour is skipped or
// stands twice, so the system's conversion of each would give exactly
// midnight plus its hours; the reading back asks the system's rules without
// the conversion's look at the zone file on every call.
bool hours_follow(std::int64_t midnight) {
  constexpr int kReach = 4;
  std::tm first{};
  if (!local(midnight, first)) return false;
  for (int h = -kReach; h < 24 + kReach; ++h) {
    std::tm tm{};
    if (!local(midnight + std::int64_t{h} * 3600, tm) || tm.tm_gmtoff != first.tm_gmtoff) return false;
    if (h >= 0 && h < 24 &&
        (tm.tm_hour != h || tm.tm_min != 0 || tm.tm_sec != 0 || tm.tm_mday != first.tm_mday ||
         tm.tm_mon != first.tm_mon || tm.tm_year != first.tm_year)) {
      return false;
    }
  }
  return true;
}

}  // namespace

LocalTime local_time(std::int64_t unix_seconds) {
  std::tm tm{};
  if (!local(unix_seconds, tm) && !local(0, tm)) return {"1970-01-01", "00:00"};
  return {fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900LL, tm.tm_mon + 1, tm.tm_mday),
          fmt::format("{:02}:{:02}", tm.tm_hour, tm.tm_min)};
}

std::optional<std::int64_t> local_unix(std::string_view date, std::optional<std::string_view> clock) {
  const auto year = part(date, '-', 0, 3), month = part(date, '-', 1, 3), day = part(date, '-', 2, 3);
  if (!year || !month || !day) return std::nullopt;
  std::int32_t hour = 0, minute = 0;
  if (clock) {
    const auto h = part(*clock, ':', 0, 2), m = part(*clock, ':', 1, 2);
    if (!h || !m) return std::nullopt;
    hour = *h;
    minute = *m;
  }
  const std::int64_t tm_year = std::int64_t{*year} - 1900, tm_mon = std::int64_t{*month} - 1;
  if (!fits_int(tm_year) || !fits_int(tm_mon)) return std::nullopt;
  std::tm tm{};
  tm.tm_year = static_cast<int>(tm_year);
  tm.tm_mon = static_cast<int>(tm_mon);
  tm.tm_mday = *day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = 0;
  return to_unix(tm);
}

std::array<std::optional<std::int64_t>, 24> local_hours(std::string_view date) {
  std::array<std::optional<std::int64_t>, 24> hours;
  const auto midnight = local_unix(date);
  if (midnight && hours_follow(*midnight)) {
    for (int h = 0; h < 24; ++h) hours[h] = *midnight + std::int64_t{h} * 3600;
    return hours;
  }
  // A day of a change of the clock, or one that does not read as a date.
  for (int h = 0; h < 24; ++h) hours[h] = local_unix(date, fmt::format("{}:00", h));
  return hours;
}

std::optional<std::int64_t> local_midnight(std::int64_t unix_seconds) {
  std::tm tm{};
  if (!local(unix_seconds, tm)) return std::nullopt;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  return to_unix(tm);
}

bool is_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace tavrin::memory
