// Local calendar dates and clock times of Unix times, in the operating
// system's time zone, and back. Daylight saving time is the system's call.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::memory {

struct LocalTime {
  std::string date;  // "YYYY-MM-DD"
  std::string time;  // "HH:MM", 24-hour clock
  bool operator==(const LocalTime&) const = default;
};

LocalTime local_time(std::int64_t unix_seconds);

// The Unix time of a local date ("Y-M-D", each part a signed decimal
// number; out-of-range days roll over as the system does) and clock time
// ("H:M", midnight when absent). None when a part does not parse or the
// result lies before 1970.
std::optional<std::int64_t> local_unix(std::string_view date, std::optional<std::string_view> clock = std::nullopt);

// The Unix times of a local date's whole hours, 00:00 to 23:00, each as
// `local_unix(date, "H:00")` gives it.
std::array<std::optional<std::int64_t>, 24> local_hours(std::string_view date);

// The local midnight that starts the day holding `unix_seconds`.
std::optional<std::int64_t> local_midnight(std::int64_t unix_seconds);

// "YYYY-MM-DD": four digits, "-", two digits, "-", two digits.
bool is_date(std::string_view text);

}  // namespace tavrin::memory
