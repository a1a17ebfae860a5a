// Routine schedules: an interval in seconds or five cron fields read in
// local time. Parsing explains every unreadable text in one sentence; the
// next run walks local time by days, hours and minutes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::schedule {

struct Cron {
  std::string canonical_text;
  std::uint64_t minutes = 0;        // bit m: minute m (0-59)
  std::uint32_t hours = 0;          // bit h: hour h (0-23)
  std::uint32_t days_of_month = 0;  // bit d: day d (1-31)
  std::uint16_t months = 0;         // bit m: month m (1-12)
  bool restricts_day_of_month = false;
  bool restricts_day_of_week = false;
  std::uint8_t days_of_week = 0;  // bit w: weekday w, 0 = Sunday

  std::string describe() const;
  bool operator==(const Cron&) const = default;
};

struct Schedule {
  // An interval in whole seconds, or a cron.
  std::variant<std::int64_t, Cron> value;

  bool is_interval() const { return value.index() == 0; }
  std::string canonical() const;
  // The first run strictly after `t` (whole Unix seconds), or none.
  std::optional<std::int64_t> next_after(std::int64_t t) const;
  std::string describe() const;
  bool operator==(const Schedule&) const = default;
};

struct ParseResult {
  std::optional<Schedule> schedule;
  std::string error;  // the sentence for the user when `schedule` is none
  explicit operator bool() const { return schedule.has_value(); }
};

ParseResult parse(std::string_view text);

// The schedule in words, or the text unchanged when it does not parse.
std::string in_words(const std::string& text);

// An English list with a serial comma: "a", "a and b", "a, b, and c".
std::string join_words(const std::vector<std::string>& items);

// The label of a coming moment relative to now, in local time: "today 9:00
// AM", "tomorrow 9:00 AM", "Friday 9:00 AM" or "2026-03-01 9:00 AM".
std::string when_label(std::int64_t at, std::int64_t now);

// Seconds as a double to whole seconds toward zero, saturating at the
// ends of the 64-bit range; NaN gives 0.
std::int64_t saturating_seconds(double seconds);

}  // namespace tavrin::schedule
