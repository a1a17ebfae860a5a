/*
 * Reads schedule text, finds the next run and puts schedules and times into words. parse() turns
 * the text into a Schedule holding either an interval in seconds or a Cron of bit sets, one bit
 * per allowed value, or else leaves an error message. next_after() adds the interval or steps
 * through local time testing those bits, and describe() reads the same bits back into English.
 * Cron matching and time labels use the process's local time zone, while intervals are plain
 * elapsed seconds.
 */
#include "cli/model/schedule.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <ctime>
#include <limits>

#include "platform/number.hpp"
#include "platform/unicode.hpp"

namespace tavrin::schedule {

namespace uni = tavrin_platform::unicode;

namespace {

constexpr const char* kGive = "Give a schedule: every 30m, every 2h, every 1d, or a cron expression like 0 9 * * 1-5.";
constexpr const char* kTooOften = "That runs too often. A routine runs at most every five minutes.";
constexpr const char* kTooLong = "That interval is longer than a year. Use a cron expression for a yearly date.";
constexpr std::int64_t kMinInterval = 300;
// 366 days: "every 366d" is accepted and "every 367d" is refused.
constexpr std::int64_t kMaxInterval = 31622400;
// 732 days. It ends the cron search for a date that never comes, such as 0 0 30 2 *.
constexpr std::int64_t kHorizon = 63244800;

const std::array<const char*, 7> kWeekdays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

std::string quote_text(std::string_view raw) { return uni::quoted(raw); }

std::vector<std::string_view> split_white(std::string_view text) { return uni::split_white_space(text); }

std::string remove_white(std::string_view text) {
  std::string out;
  for (auto piece : split_white(text)) out += piece;
  return out;
}

// An unsigned 32-bit decimal number with an optional leading "+".
std::optional<std::uint32_t> read_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(ch - '0');
    // Checking after each digit keeps the value below 2^32, so the next multiplication by ten
    // cannot overflow 64 bits.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Reads what follows "every " or "@", already in lower case, into seconds. On failure it fills the
// error and returns nothing.
std::optional<std::int64_t> parse_every(std::string_view rest, std::string& error) {
  const std::string_view r = uni::trim(rest);
  // Inner white space is dropped, so "2 hours" and "2hours" read alike; the error message still
  // quotes the spaced text.
  const std::string s = remove_white(r);
  const auto interval_error = [&] {
    error = "Could not read the interval " + quote_text(r) + ". Use every 30m, every 2h, or every 1d.";
    return std::nullopt;
  };
  std::int64_t seconds;
  if (s == "day" || s == "daily") {
    seconds = 86400;
  } else if (s == "hour" || s == "hourly") {
    seconds = 3600;
  } else if (s == "minute") {
    // Below the minimum, but accepted here so that the refusal says it runs too often rather than
    // that it cannot be read.
    seconds = 60;
  } else {
    std::size_t digits = 0;
    while (digits < s.size() && s[digits] >= '0' && s[digits] <= '9') ++digits;
    if (digits == 0) return interval_error();
    std::int64_t n = 0;
    for (std::size_t i = 0; i < digits; ++i) {
      // A count too big for 64 bits is reported as unreadable; one that overflows only when
      // multiplied by its unit is reported as too long.
      if (__builtin_mul_overflow(n, 10, &n) || __builtin_add_overflow(n, s[i] - '0', &n)) return interval_error();
    }
    const std::string_view unit = std::string_view(s).substr(digits);
    std::int64_t per;
    if (unit == "m" || unit == "min" || unit == "mins" || unit == "minute" || unit == "minutes") {
      per = 60;
    } else if (unit == "h" || unit == "hr" || unit == "hrs" || unit == "hour" || unit == "hours") {
      per = 3600;
    } else if (unit == "d" || unit == "day" || unit == "days") {
      per = 86400;
    } else {
      // A number with no unit, as in "every 30", ends here too.
      return interval_error();
    }
    if (__builtin_mul_overflow(n, per, &seconds)) {
      error = kTooLong;
      return std::nullopt;
    }
  }
  // "every 5m" gives 300 and passes; "every 4m" gives 240 and "every 0m" gives 0, and both are
  // refused.
  if (seconds < kMinInterval) {
    error = kTooOften;
    return std::nullopt;
  }
  if (seconds > kMaxInterval) {
    error = kTooLong;
    return std::nullopt;
  }
  return seconds;
}

// The inclusive bounds of one cron field. Name i stands for lo + i, so "jan" is 1 and "wed" is 3;
// the order of the names therefore matters.
struct FieldSpec {
  std::uint32_t lo, hi;
  std::vector<const char*> names;
};

std::optional<std::uint32_t> parse_value(std::string_view raw, const FieldSpec& f, std::string& error) {
  const std::string text = uni::to_lower(uni::trim(raw));
  // Names match by prefix, so "mon" and "monday" both give 1. Nine bytes is just enough for
  // "september" and "wednesday".
  if (!f.names.empty() && text.size() <= 9) {
    for (std::size_t i = 0; i < f.names.size(); ++i) {
      if (text.starts_with(f.names[i])) return f.lo + static_cast<std::uint32_t>(i);
    }
  }
  const auto n = read_u32(text);
  if (!n) {
    error = "Could not read " + quote_text(text) + " in the cron expression.";
    return std::nullopt;
  }
  if (*n < f.lo || *n > f.hi) {
    error = std::to_string(*n) + " is out of range (" + std::to_string(f.lo) + "-" + std::to_string(f.hi) +
            ") in the cron expression.";
    return std::nullopt;
  }
  return n;
}

// Turns one cron field into a bit set in which bit v means value v is allowed. Comma-separated
// entries are merged, so duplicates and overlaps do no harm: "1-10/3,4" sets 1, 4, 7 and 10.
std::optional<std::uint64_t> parse_field(std::string_view field, const FieldSpec& f, std::string& error) {
  std::uint64_t bits = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = field.find(',', start);
    const std::string_view piece =
        uni::trim(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Catches doubled, leading and trailing commas.
    if (piece.empty()) {
      error = "Empty entry in the cron field " + quote_text(field) + ".";
      return std::nullopt;
    }
    std::uint32_t step = 1;
    std::string_view range = piece;
    if (const auto slash = piece.find('/'); slash != std::string_view::npos) {
      const auto s = read_u32(piece.substr(slash + 1));
      // A step of zero would keep the loop that sets the bits from ever advancing.
      if (!s || *s == 0) {
        error = "Bad step in " + quote_text(piece) + ".";
        return std::nullopt;
      }
      step = *s;
      range = piece.substr(0, slash);
    }
    std::uint32_t lo, hi;
    if (range == "*") {
      lo = f.lo;
      hi = f.hi;
    } else if (const auto dash = range.find('-'); dash != std::string_view::npos) {
      const auto a = parse_value(range.substr(0, dash), f, error);
      if (!a) return std::nullopt;
      const auto b = parse_value(range.substr(dash + 1), f, error);
      if (!b) return std::nullopt;
      lo = *a;
      hi = *b;
    } else {
      const auto v = parse_value(range, f, error);
      if (!v) return std::nullopt;
      lo = *v;
      // A single value with a step runs to the end of the field: "5/20" in the minutes gives 5, 25
      // and 45.
      hi = step == 1 ? *v : f.hi;
    }
    // Ranges do not wrap round: "fri-mon" is 5 to 1 and is refused, while "fri-7" reaches Sunday
    // as 7.
    if (lo > hi) {
      error = "The range " + quote_text(range) + " runs backwards.";
      return std::nullopt;
    }
    // The counter is 64 bits wide because a step can be close to 2^32; a 32-bit sum could wrap and
    // never pass hi.
    for (std::uint64_t v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return bits;
}

bool local(std::int64_t t, std::tm& out) {
  const std::time_t tt = static_cast<std::time_t>(t);
  return localtime_r(&tt, &out) != nullptr;
}

// The local midnight of the day that holds `t`.
std::optional<std::int64_t> local_midnight(std::int64_t t) {
  std::tm tm{};
  if (!local(t, tm)) return std::nullopt;
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  // Lets mktime work out whether daylight saving holds at midnight, which can differ from the
  // state at t.
  tm.tm_isdst = -1;
  const std::time_t m = std::mktime(&tm);
  if (m == static_cast<std::time_t>(-1)) return std::nullopt;
  return static_cast<std::int64_t>(m);
}

// Whether the local clock showed the same date, hour and minute as at `b`
// once before: `b` lies in the second pass of a clock turned back.
bool repeats_earlier_clock(std::int64_t b, const std::tm& at_b) {
  // The offset before a change is read two hours back; no zone turns its
  // clock back by more.
  std::int64_t before_change;
  if (__builtin_sub_overflow(b, 7200, &before_change)) return false;
  std::tm before{};
  if (!local(before_change, before)) return false;
  // Where a clock goes from 2:00 back to 1:00, the second 1:30 has an offset 3600 lower than two
  // hours before. Stepping back 3600 seconds shows 1:30 again, so it is a repeat; from 2:30 the
  // same step shows 1:30, so it is not.
  const long back = before.tm_gmtoff - at_b.tm_gmtoff;
  if (back <= 0) return false;
  std::tm earlier{};
  if (!local(b - back, earlier)) return false;
  return earlier.tm_year == at_b.tm_year && earlier.tm_yday == at_b.tm_yday && earlier.tm_hour == at_b.tm_hour &&
         earlier.tm_min == at_b.tm_min;
}

std::string two_digits(int n) {
  std::string s = std::to_string(n);
  return s.size() < 2 ? "0" + s : s;
}

std::string clock_time(int hour, int minute) {
  // Hour 0 gives 12 AM, 12 gives 12 PM and 13 gives 1 PM.
  const int h12 = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
  return std::to_string(h12) + ":" + two_digits(minute) + (hour < 12 ? " AM" : " PM");
}

std::string ordinal(int n) {
  const int m100 = n % 100, m10 = n % 10;
  // 11, 12 and 13 take "th" although they end in 1, 2 and 3; 21 still gives "21st".
  const char* suffix = (m100 >= 11 && m100 <= 13) ? "th" : m10 == 1 ? "st" : m10 == 2 ? "nd" : m10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

// The result is in ascending order, which the comparisons with fixed day lists and evenly_spaced()
// rely on.
std::vector<int> set_bits(std::uint64_t bits, int lo, int hi) {
  std::vector<int> out;
  for (int i = lo; i <= hi; ++i) {
    if (bits & (std::uint64_t{1} << i)) out.push_back(i);
  }
  return out;
}

// Whether the values start at 0 and divide the whole cycle into equal gaps, including the gap back
// to the start. With a total of 24, {0, 6, 12, 18} passes; with 60, {0, 10, 20} fails because
// three values would need gaps of 20.
bool evenly_spaced(const std::vector<int>& xs, int total) {
  if (xs.empty() || xs[0] != 0 || total % static_cast<int>(xs.size()) != 0) return false;
  const int k = total / static_cast<int>(xs.size());
  for (std::size_t i = 0; i < xs.size(); ++i) {
    if (xs[i] != static_cast<int>(i) * k) return false;
  }
  return true;
}

}  // namespace

// Text starting with "every " or "@" is read as an interval, anything else as five cron fields. On
// failure the schedule stays empty and the error says why.
ParseResult parse(std::string_view input) {
  ParseResult out;
  const std::string_view text = uni::trim(input);
  if (text.empty()) {
    out.error = kGive;
    return out;
  }
  const std::string lower = uni::to_lower(text);
  std::optional<std::string_view> rest;
  if (lower.size() >= 6 && lower.starts_with("every ")) {
    rest = std::string_view(lower).substr(6);
  } else if (lower.starts_with("@")) {
    // "@daily" and "@2h" go through the same reader as "every daily" and "every 2h".
    rest = std::string_view(lower).substr(1);
  }
  if (rest) {
    if (const auto seconds = parse_every(*rest, out.error)) out.schedule = Schedule{*seconds};
    return out;
  }
  const auto pieces = split_white(text);
  if (pieces.size() != 5) {
    out.error = "Could not read the schedule " + quote_text(text) +
                ". Use every 30m, every 2h, every 1d, or five cron fields (minute hour day-of-month month "
                "day-of-week) like 0 9 * * 1-5.";
    return out;
  }
  static const std::array<FieldSpec, 5> fields = {
      FieldSpec{0, 59, {}},
      FieldSpec{0, 23, {}},
      FieldSpec{1, 31, {}},
      FieldSpec{1, 12, {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"}},
      FieldSpec{0, 7, {"sun", "mon", "tue", "wed", "thu", "fri", "sat"}},
  };
  std::array<std::uint64_t, 5> bits{};
  for (std::size_t i = 0; i < 5; ++i) {
    const auto b = parse_field(pieces[i], fields[i], out.error);
    if (!b) return out;
    bits[i] = *b;
  }
  if (std::popcount(bits[0]) >= 13) {
    out.error = kTooOften;
    return out;
  }
  Cron cron;
  cron.minutes = bits[0];
  cron.hours = static_cast<std::uint32_t>(bits[1]);
  cron.days_of_month = static_cast<std::uint32_t>(bits[2]);
  cron.months = static_cast<std::uint16_t>(bits[3]);
  std::uint64_t dow = bits[4];
  // Sunday may be written 0 or 7, but tm_wday only yields 0 to 6, so bit 7 moves to bit 0: "5-7"
  // becomes Friday, Saturday and Sunday.
  if (dow & (1u << 7)) dow = (dow & ~std::uint64_t{1u << 7}) | 1u;
  cron.days_of_week = static_cast<std::uint8_t>(dow);
  cron.restricts_day_of_month = pieces[2] != "*";
  cron.restricts_day_of_week = pieces[4] != "*";
  for (std::size_t i = 0; i < 5; ++i) {
    if (i) cron.canonical_text += ' ';
    // The fields keep their spelling and case; only the white space between them is reduced to one
    // space.
    cron.canonical_text += pieces[i];
  }
  out.schedule = Schedule{std::move(cron)};
  out.error.clear();
  return out;
}

// Uses the largest unit that divides evenly, so parsing the result gives the same interval: 7200
// becomes "every 2h" and 5400 "every 90m".
std::string Schedule::canonical() const {
  if (const auto* cron = std::get_if<Cron>(&value)) return cron->canonical_text;
  const std::int64_t s = std::get<std::int64_t>(value);
  if (s % 86400 == 0) return "every " + std::to_string(s / 86400) + "d";
  if (s % 3600 == 0) return "every " + std::to_string(s / 3600) + "h";
  return "every " + std::to_string(s / 60) + "m";
}

// The result is strictly later than t. An interval is simply added; a cron is searched from the
// next whole minute, skipping whole days and hours that cannot match. It returns nothing on
// overflow, a failed time conversion or no match within the horizon.
std::optional<std::int64_t> Schedule::next_after(std::int64_t t) const {
  if (const auto* seconds = std::get_if<std::int64_t>(&value)) {
    std::int64_t out;
    if (__builtin_add_overflow(t, *seconds, &out)) return std::nullopt;
    return out;
  }
  const Cron& cron = std::get<Cron>(value);
  std::int64_t mod = t % 60;
  // The remainder of a negative t is negative in C++. With t = -30 it becomes 30, so the search
  // starts at 0; t = 120 starts at 180, never at t itself.
  if (mod < 0) mod += 60;
  std::int64_t b;
  if (__builtin_sub_overflow(t, mod, &b) || __builtin_add_overflow(b, 60, &b)) return std::nullopt;
  std::int64_t horizon;
  if (__builtin_add_overflow(t, kHorizon, &horizon)) horizon = std::numeric_limits<std::int64_t>::max();
  // When the clock is turned back, a schedule with fixed hours runs in the
  // first pass of the repeated hour only, so it never fires twice on one
  // local day; one that runs every hour runs in both passes and stays an
  // hour apart (as classic cron does).
  const bool every_hour = (cron.hours & 0xFFFFFFu) == 0xFFFFFFu;
  while (b <= horizon) {
    std::tm tm{};
    if (!local(b, tm)) return std::nullopt;
    const int month = tm.tm_mon + 1;
    const bool month_ok = cron.months & (1u << month);
    const bool dom = cron.days_of_month & (1u << tm.tm_mday);
    const bool dow = cron.days_of_week & (1u << tm.tm_wday);
    bool day_ok;
    if (cron.restricts_day_of_month && cron.restricts_day_of_week) {
      // With both day fields restricted, either one is enough: 0 0 13 * 5 runs on each 13th and
      // also on each Friday.
      day_ok = dom || dow;
    } else if (cron.restricts_day_of_month) {
      day_ok = dom;
    } else if (cron.restricts_day_of_week) {
      day_ok = dow;
    } else {
      day_ok = true;
    }
    std::int64_t next;
    if (!month_ok || !day_ok) {
      const auto midnight = local_midnight(b);
      if (!midnight) return std::nullopt;
      std::int64_t later;
      // 36 hours past midnight falls around the middle of the next day, whether this one lasts 23,
      // 24 or 25 hours. Adding 24 hours could stay within a 25-hour day.
      if (__builtin_add_overflow(*midnight, 129600, &later)) return std::nullopt;
      const auto following = local_midnight(later);
      if (!following) return std::nullopt;
      next = *following;
    } else if (!(cron.hours & (1u << tm.tm_hour))) {
      // Jumps to the top of the next hour: from 14:20 it adds 3600 - 1200 = 2400 seconds.
      next = b + 3600 - 60 * tm.tm_min;
    } else if (cron.minutes & (std::uint64_t{1} << tm.tm_min)) {
      if (every_hour || !repeats_earlier_clock(b, tm)) return b;
      next = b + 60;
    } else {
      next = b + 60;
    }
    // Always move forward, whatever the time zone rules do.
    b = next > b ? next : b + 60;
  }
  return std::nullopt;
}

// Puts the common patterns into words and falls back to the raw cron text for the rest. An unset
// day means every day; an unset time means the hours and minutes have no short wording.
std::string Cron::describe() const {
  const std::string fallback = "Cron " + canonical_text;
  // Bits 1 to 12, one per month; a schedule limited to certain months gets the fallback.
  if ((months & 0x1FFE) != 0x1FFE) return fallback;
  std::optional<std::string> day;
  if (restricts_day_of_month && restricts_day_of_week) return fallback;
  if (restricts_day_of_month) {
    std::vector<std::string> words;
    for (int d : set_bits(days_of_month, 1, 31)) words.push_back(ordinal(d));
    day = "On the " + join_words(words) + " of every month";
  } else if (restricts_day_of_week) {
    const auto days = set_bits(days_of_week, 0, 6);
    // All seven days leave the day unset, so the text reads as for an unrestricted week.
    if (days.size() == 7) {
    } else if (days.size() == 1) {
      day = std::string("Every ") + kWeekdays[static_cast<std::size_t>(days[0])];
    } else if (days == std::vector<int>{0, 6}) {
      day = "Weekends";
    } else if (days == std::vector<int>{1, 2, 3, 4, 5}) {
      day = "Weekdays";
    } else {
      std::vector<std::string> words;
      for (int d : days) words.emplace_back(kWeekdays[static_cast<std::size_t>(d)]);
      day = join_words(words);
    }
  }
  const auto mins = set_bits(minutes, 0, 59);
  const auto hrs = set_bits(hours, 0, 23);
  std::optional<std::string> time;
  if (mins.size() == 1) {
    const int m = mins[0];
    if (hrs.size() == 24) {
      if (day) return fallback;
      return m == 0 ? "Every hour" : "Every hour at :" + two_digits(m);
    }
    if (m == 0 && hrs.size() >= 2 && !day && evenly_spaced(hrs, 24)) {
      return "Every " + std::to_string(24 / hrs.size()) + " hours";
    }
    // Up to three times are listed; with more, the time stays unset and the fallback is used.
    if (hrs.size() <= 3) {
      std::vector<std::string> words;
      for (int h : hrs) words.push_back(clock_time(h, m));
      time = join_words(words);
    }
  } else if (hrs.size() == 24 && !day && evenly_spaced(mins, 60)) {
    return "Every " + std::to_string(60 / mins.size()) + " minutes";
  }
  // 0 9 * * 1-5 becomes "Weekdays at 9:00 AM".
  if (day && time) return *day + " at " + *time;
  if (time && !day) return "Every day at " + *time;
  return fallback;
}

std::string Schedule::describe() const {
  if (const auto* cron = std::get_if<Cron>(&value)) return cron->describe();
  const std::int64_t s = std::get<std::int64_t>(value);
  const char* unit;
  std::int64_t n;
  if (s % 86400 == 0) {
    unit = "day";
    n = s / 86400;
  } else if (s % 3600 == 0) {
    unit = "hour";
    n = s / 3600;
  } else {
    unit = "minute";
    n = s / 60;
  }
  if (n == 1) return std::string("Every ") + unit;
  return "Every " + std::to_string(n) + " " + unit + "s";
}

// Text that does not parse comes back unchanged, so the caller gets no error.
std::string in_words(const std::string& text) {
  auto parsed = parse(text);
  return parsed ? parsed.schedule->describe() : text;
}

std::string join_words(const std::vector<std::string>& items) {
  if (items.empty()) return "";
  if (items.size() == 1) return items[0];
  if (items.size() == 2) return items[0] + " and " + items[1];
  std::string out;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out + ", and " + items.back();
}

// Labels a time by the distance between its local midnight and that of now, so 11 PM to 1 AM
// counts as tomorrow. Past days, and a midnight that cannot be found, get the dated form.
std::string when_label(std::int64_t at, std::int64_t now) {
  std::tm tm{};
  if (!local(at, tm)) return "";
  const std::string clock = clock_time(tm.tm_hour, tm.tm_min);
  const auto a = local_midnight(at);
  const auto n = local_midnight(now);
  const std::int64_t d = a && n ? *a - *n : -1;
  if (d == 0) return "today " + clock;
  // The next midnight is about 24 hours off and the one after about 48, so a limit of 36 hours
  // separates them even when a clock change shifts either by an hour.
  if (d > 0 && d <= 129600) return "tomorrow " + clock;
  // Six days ahead is 518400 seconds and gets a weekday name; seven 24-hour days reach the limit
  // and get a date.
  if (d > 129600 && d < 604800) return std::string(kWeekdays[static_cast<std::size_t>(tm.tm_wday)]) + " " + clock;
  char date[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return std::string(date) + " " + clock;
}

std::int64_t saturating_seconds(double seconds) { return tavrin_platform::number::saturating_i64(seconds); }

}  // namespace tavrin::schedule
