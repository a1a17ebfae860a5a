/*
 * Checks how schedule text is parsed, described and turned into the next run time, and how a
 * stored routine uses that. Text goes through parse, which yields either a Schedule or a message
 * for the user; canonical and describe give its two printed forms, and next_after finds the first
 * run after a given epoch second. Cron times follow the local clock, so the tests that depend on
 * it set the process-wide TZ variable through ScopedTz before they compute any local time.
 * Expected times come from local_time, or from utc_time where the local clock is ambiguous. The
 * daylight-saving tests cover days of 23 and 25 hours, times that do not exist and times that
 * occur twice.
 */
#include "cli/model/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "cli/model/routine.hpp"
#include "tests/cli/local_clock.hpp"

using namespace tavrin::schedule;

namespace {

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  // The old value is copied into a string before setenv runs, because the pointer from getenv may
  // not survive a change to the environment.
  explicit ScopedTz(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // The C library may keep using the zone it read earlier, so tzset makes it read TZ again.
    tzset();
  }
  // Puts the previous zone back, since TZ belongs to the whole process and would otherwise leak
  // into later tests.
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty means TZ was not set at all, which differs from being set to an empty string; the
  // destructor then removes the variable instead of setting it.
  std::optional<std::string> old_;
};

using tavrin_test::local_time;

// Epoch seconds for a UTC date and time, whatever TZ says, because timegm ignores the local zone.
// This can name either pass of a repeated local hour. Months are passed as 1-12, while std::tm
// counts them from 0 and years from 1900, so 2026-11 is stored as 126 and 10.
std::int64_t utc_time(int y, int mo, int d, int h, int mi) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  return timegm(&tm);
}

// Parses text that is expected to be valid. A failure is recorded with EXPECT because ASSERT
// cannot be used in a function that returns a value. The test then carries on with a 300-second
// interval instead of reading an empty optional.
Schedule must_parse(const std::string& text) {
  auto r = parse(text);
  EXPECT_TRUE(r.schedule) << text << ": " << r.error;
  return r.schedule.value_or(Schedule{std::int64_t{300}});
}

}  // namespace

TEST(ScheduleParse, CanonicalAndDescription) {
  struct Case {
    const char *input, *canonical, *description;
  };
  // Intervals are reduced to the largest unit that divides them evenly: 24h becomes 1d, but 90
  // minutes stays 90m. Cron text keeps its spelling and case and only loses extra spaces.
  // Descriptions come from the values a field selects, so "0 0,12" reads as every 12 hours; shapes
  // without a wording fall back to "Cron" and the text. In "1/4294967295" the huge step leaves
  // just minute 1, hence 9:01.
  const Case cases[] = {
      {"every 30m", "every 30m", "Every 30 minutes"},
      {"Every 30 Minutes", "every 30m", "Every 30 minutes"},
      {"@30m", "every 30m", "Every 30 minutes"},
      {"every 90 minutes", "every 90m", "Every 90 minutes"},
      {"every 2 hours", "every 2h", "Every 2 hours"},
      {"every 24h", "every 1d", "Every day"},
      {"@daily", "every 1d", "Every day"},
      {"@hourly", "every 1h", "Every hour"},
      {"every 2d", "every 2d", "Every 2 days"},
      {"every 5m", "every 5m", "Every 5 minutes"},
      {"every 366d", "every 366d", "Every 366 days"},
      {"0 9 * * *", "0 9 * * *", "Every day at 9:00 AM"},
      {"0 9,17 * * *", "0 9,17 * * *", "Every day at 9:00 AM and 5:00 PM"},
      {"0 9 * * 1-5", "0 9 * * 1-5", "Weekdays at 9:00 AM"},
      {"30 8 * * sat,sun", "30 8 * * sat,sun", "Weekends at 8:30 AM"},
      {"0 9 * * MON", "0 9 * * MON", "Every Monday at 9:00 AM"},
      {"0 9 * * 1,3,5", "0 9 * * 1,3,5", "Monday, Wednesday, and Friday at 9:00 AM"},
      {"0 9 * * 0-7", "0 9 * * 0-7", "Every day at 9:00 AM"},
      {"0 9 1,15 * *", "0 9 1,15 * *", "On the 1st and 15th of every month at 9:00 AM"},
      {"0 9 11,21,22,23 * *", "0 9 11,21,22,23 * *", "On the 11th, 21st, 22nd, and 23rd of every month at 9:00 AM"},
      {"0 0 * * *", "0 0 * * *", "Every day at 12:00 AM"},
      {"5 13 * * *", "5 13 * * *", "Every day at 1:05 PM"},
      {"0 * * * *", "0 * * * *", "Every hour"},
      {"15 * * * *", "15 * * * *", "Every hour at :15"},
      {"0 */6 * * *", "0 */6 * * *", "Every 6 hours"},
      {"0 0,12 * * *", "0 0,12 * * *", "Every 12 hours"},
      {"*/15 * * * *", "*/15 * * * *", "Every 15 minutes"},
      {"0,30 * * * *", "0,30 * * * *", "Every 30 minutes"},
      {"5,35 * * * *", "5,35 * * * *", "Cron 5,35 * * * *"},
      {"0 9-17 * * *", "0 9-17 * * *", "Cron 0 9-17 * * *"},
      {"0 * * * 1-5", "0 * * * 1-5", "Cron 0 * * * 1-5"},
      {"0 9 1 1 *", "0 9 1 1 *", "Cron 0 9 1 1 *"},
      {"0 9 1 * 1", "0 9 1 * 1", "Cron 0 9 1 * 1"},
      {"  0  9 * * MON-FRI  ", "0 9 * * MON-FRI", "Weekdays at 9:00 AM"},
      {"*/5 * * * *", "*/5 * * * *", "Every 5 minutes"},
      {"0-11 * * * *", "0-11 * * * *", "Cron 0-11 * * * *"},
      {"0 0 30 2 *", "0 0 30 2 *", "Cron 0 0 30 2 *"},
      {"1/4294967295 9 * * *", "1/4294967295 9 * * *", "Every day at 9:01 AM"},
  };
  for (const auto& c : cases) {
    const auto s = must_parse(c.input);
    EXPECT_EQ(s.canonical(), c.canonical) << c.input;
    EXPECT_EQ(s.describe(), c.description) << c.input;
  }
  // Each cron field is a bit mask with bit n for value n. A start with a step but no end runs to
  // the top of the range, so 5/15 selects minutes 5, 20, 35 and 50.
  EXPECT_EQ(std::get<Cron>(must_parse("5/15 * * * *").value).minutes,
            (1ull << 5) | (1ull << 20) | (1ull << 35) | (1ull << 50));
  // Sunday may be written as 0 or 7, and 7 is folded onto bit 0, which makes the mask 1.
  EXPECT_EQ(std::get<Cron>(must_parse("0 9 * * 7").value).days_of_week, 1u);
  // Months use their own numbers as bit positions, so September is bit 9 and bit 0 stays unused.
  // Both the longer abbreviation "sept" and the full name are accepted, in either case.
  EXPECT_EQ(std::get<Cron>(must_parse("0 9 * sept,December *").value).months, (1u << 9) | (1u << 12));
  EXPECT_TRUE(std::get<Cron>(must_parse("0 9 */1 * 1").value).restricts_day_of_month);
}

TEST(ScheduleParse, Errors) {
  // The common tail of the message for text that is neither an interval nor five cron fields.
  const std::string five =
      ". Use every 30m, every 2h, every 1d, or five cron fields (minute hour day-of-month month day-of-week) like 0 9 * * 1-5.";
  const std::string too_often = "That runs too often. A routine runs at most every five minutes.";
  const std::string too_long = "That interval is longer than a year. Use a cron expression for a yearly date.";
  struct Case {
    std::string input, error;
  };
  const Case cases[] = {
      {"", "Give a schedule: every 30m, every 2h, every 1d, or a cron expression like 0 9 * * 1-5."},
      {" \t ", "Give a schedule: every 30m, every 2h, every 1d, or a cron expression like 0 9 * * 1-5."},
      {"every 4m", too_often},
      {"every minute", too_often},
      {"every 367d", too_long},
      {"every 99999999999999999m", too_long},
      {"every 12345678901234567890m", "Could not read the interval \"12345678901234567890m\". Use every 30m, every 2h, or every 1d."},
      {"every 0.5h", "Could not read the interval \"0.5h\". Use every 30m, every 2h, or every 1d."},
      {"@weekly", "Could not read the interval \"weekly\". Use every 30m, every 2h, or every 1d."},
      {"every week", "Could not read the interval \"week\". Use every 30m, every 2h, or every 1d."},
      {"@", "Could not read the interval \"\". Use every 30m, every 2h, or every 1d."},
      {"every", "Could not read the schedule \"every\"" + five},
      {"every\t30m", "Could not read the schedule \"every\\t30m\"" + five},
      {"0 9 * *", "Could not read the schedule \"0 9 * *\"" + five},
      {"*/4 * * * *", too_often},
      {"* * * * *", too_often},
      {"0 9 * * sat-sun", "The range \"sat-sun\" runs backwards."},
      {"1-5/0 * * * *", "Bad step in \"1-5/0\"."},
      {"1/ * * * *", "Bad step in \"1/\"."},
      {"1/+ * * * *", "Bad step in \"1/+\"."},
      {"1/99999999999 * * * *", "Bad step in \"1/99999999999\"."},
      {"1,,2 * * * *", "Empty entry in the cron field \"1,,2\"."},
      {"1, * * * *", "Empty entry in the cron field \"1,\"."},
      {"60 * * * *", "60 is out of range (0-59) in the cron expression."},
      {"0 24 * * *", "24 is out of range (0-23) in the cron expression."},
      {"0 0 0 * *", "0 is out of range (1-31) in the cron expression."},
      {"0 0 * 13 *", "13 is out of range (1-12) in the cron expression."},
      {"0 0 * * 8", "8 is out of range (0-7) in the cron expression."},
      {"x * * * *", "Could not read \"x\" in the cron expression."},
      {"-5 * * * *", "Could not read \"\" in the cron expression."},
      {"0 0 * * monday-xyz", "Could not read \"xyz\" in the cron expression."},
  };
  for (const auto& c : cases) {
    const auto r = parse(c.input);
    EXPECT_FALSE(r.schedule) << c.input;
    EXPECT_EQ(r.error, c.error) << c.input;
  }
  // Saturday to Sunday works as 6-7 but not as sat-sun, because the name sun stands for 0 and the
  // range would then run backwards.
  EXPECT_TRUE(parse("0 0 * * 6-7").schedule);
}

TEST(ScheduleParse, JoinWords) {
  EXPECT_EQ(join_words({}), "");
  EXPECT_EQ(join_words({"a"}), "a");
  EXPECT_EQ(join_words({"a", "b"}), "a and b");
  // From three words on, there is also a comma before "and", the form seen in the weekday
  // descriptions.
  EXPECT_EQ(join_words({"a", "b", "c"}), "a, b, and c");
}

// The parameter is a zone name. Inputs and most expected values are built with local_time in that
// zone, so the same clock times must hold in all of them.
class ScheduleInZone : public ::testing::TestWithParam<const char*> {};

TEST_P(ScheduleInZone, NextRuns) {
  // Has to come before the first local_time call, which depends on the zone in force.
  ScopedTz tz(GetParam());
  // 2026-06-05 is a Friday.
  const auto weekdays = must_parse("0 9 * * 1-5");
  // The next run is strictly later than the given time: asked at exactly 9:00 on Friday, the
  // answer is Monday. Half a minute before 9:00 still gives the same morning.
  EXPECT_EQ(weekdays.next_after(local_time(2026, 6, 5, 9, 0)), local_time(2026, 6, 8, 9, 0));
  EXPECT_EQ(weekdays.next_after(local_time(2026, 6, 5, 8, 59, 30)), local_time(2026, 6, 5, 9, 0));
  const auto daily = must_parse("0 9 * * *");
  EXPECT_EQ(daily.next_after(local_time(2026, 6, 5, 9, 0)), local_time(2026, 6, 6, 9, 0));
  EXPECT_EQ(daily.next_after(local_time(2026, 6, 5, 8, 59, 59)), local_time(2026, 6, 5, 9, 0));
  // February 30 never comes, so the search has to give up and return no time instead of running
  // on.
  EXPECT_EQ(must_parse("0 0 30 2 *").next_after(local_time(2026, 1, 1, 0, 0)), std::nullopt);
  // Both day fields restricted: the 1st or any Monday.
  const auto either = must_parse("0 9 1 * 1");
  // June 2 is a Tuesday, so Monday June 8 comes before the next 1st. From Monday June 29 after
  // 9:00, July 1 comes before the next Monday.
  EXPECT_EQ(either.next_after(local_time(2026, 6, 2, 0, 0)), local_time(2026, 6, 8, 9, 0));
  EXPECT_EQ(either.next_after(local_time(2026, 6, 29, 10, 0)), local_time(2026, 7, 1, 9, 0));
  EXPECT_EQ(must_parse("0 9 */1 * 1").next_after(local_time(2026, 6, 2, 10, 0)), local_time(2026, 6, 3, 9, 0));
  EXPECT_EQ(must_parse("0 9 * * 7").next_after(local_time(2026, 6, 5, 0, 0)), local_time(2026, 6, 7, 9, 0));
  EXPECT_EQ(must_parse("30 23 31 12 *").next_after(local_time(2026, 6, 5, 0, 0)), local_time(2026, 12, 31, 23, 30));
  // From March 2026 the next February 29 is in 2028, so the search must reach well beyond one
  // year.
  EXPECT_EQ(must_parse("0 12 29 2 *").next_after(local_time(2026, 3, 1, 0, 0)), local_time(2028, 2, 29, 12, 0));
  // Intervals count from t, even far in the past, and overflow gives none.
  EXPECT_EQ(must_parse("every 2h").next_after(1000), 8200);
  EXPECT_EQ(must_parse("every 2h").next_after(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  // Cron schedules must also survive the ends of the 64-bit range, where no calendar date can be
  // worked out, and give no run.
  EXPECT_EQ(daily.next_after(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(daily.next_after(std::numeric_limits<std::int64_t>::min()), std::nullopt);

  const std::int64_t now = local_time(2026, 6, 5, 8, 0);  // Friday
  // Labels go by calendar days, not elapsed hours: midnight on June 6 is 16 hours away and already
  // "tomorrow". Two to six days ahead use the weekday name. Seven days ahead would repeat today's
  // name, so June 12 is shown as a date, and so is a day in the past.
  EXPECT_EQ(tavrin::schedule::when_label(local_time(2026, 6, 5, 21, 15), now), "today 9:15 PM");
  EXPECT_EQ(tavrin::schedule::when_label(local_time(2026, 6, 6, 0, 0), now), "tomorrow 12:00 AM");
  EXPECT_EQ(tavrin::schedule::when_label(local_time(2026, 6, 8, 9, 0), now), "Monday 9:00 AM");
  EXPECT_EQ(tavrin::schedule::when_label(local_time(2026, 6, 11, 9, 0), now), "Thursday 9:00 AM");
  EXPECT_EQ(tavrin::schedule::when_label(local_time(2026, 6, 12, 9, 0), now), "2026-06-12 9:00 AM");
  EXPECT_EQ(tavrin::schedule::when_label(local_time(2026, 6, 4, 9, 0), now), "2026-06-04 9:00 AM");
}

// New York and Berlin change their clocks during the year, UTC and Kolkata do not, and Kolkata is
// offset by a half hour.
INSTANTIATE_TEST_SUITE_P(Zones, ScheduleInZone,
                         ::testing::Values("UTC", "America/New_York", "Europe/Berlin", "Asia/Kolkata"));

TEST(ScheduleDst, SpringAndAutumnInNewYork) {
  ScopedTz tz("America/New_York");
  const auto daily = must_parse("0 9 * * *");
  // Spring forward on 2026-03-08: the day has 23 hours.
  const auto mar8 = daily.next_after(local_time(2026, 3, 7, 9, 0));
  EXPECT_EQ(mar8, local_time(2026, 3, 8, 9, 0));
  // Adding 24 hours to the previous run would give 10:00, so the next day has to be found on the
  // calendar.
  EXPECT_EQ(*mar8 - local_time(2026, 3, 7, 9, 0), 23 * 3600);
  const auto midnight = must_parse("0 0 * * *");
  EXPECT_EQ(midnight.next_after(local_time(2026, 3, 7, 0, 0)), local_time(2026, 3, 8, 0, 0));
  EXPECT_EQ(midnight.next_after(local_time(2026, 3, 8, 0, 0)), local_time(2026, 3, 9, 0, 0));
  // Day skips across the change land on local midnights.
  EXPECT_EQ(must_parse("0 0 * * 1").next_after(local_time(2026, 3, 6, 12, 0)), local_time(2026, 3, 9, 0, 0));
  // The search skips from Friday to Monday over the 25-hour Sunday. Stepping in fixed 86400-second
  // days would land an hour off midnight.
  EXPECT_EQ(must_parse("0 0 * * 1").next_after(local_time(2026, 10, 30, 12, 0)), local_time(2026, 11, 2, 0, 0));
  // Fall back on 2026-11-01: 01:30 happens twice; the routine fires once.
  const auto half_past_one = must_parse("30 1 * * *");
  // Both instants read 01:30 on the local clock, so they are written in UTC to tell them apart.
  const std::int64_t first = utc_time(2026, 11, 1, 5, 30);   // 01:30 EDT
  const std::int64_t second = utc_time(2026, 11, 1, 6, 30);  // 01:30 EST
  EXPECT_EQ(half_past_one.next_after(first - 3600), first);
  EXPECT_EQ(half_past_one.next_after(first), utc_time(2026, 11, 2, 6, 30));
  // A run that started seven seconds late must not make the second 01:30 look like a new one.
  EXPECT_EQ(half_past_one.next_after(first + 7), utc_time(2026, 11, 2, 6, 30));
  EXPECT_NE(half_past_one.next_after(first), second);
  // The 25-hour day still fires once at its clock time.
  EXPECT_EQ(daily.next_after(local_time(2026, 10, 31, 9, 0)), local_time(2026, 11, 1, 9, 0));
  EXPECT_EQ(*daily.next_after(local_time(2026, 10, 31, 9, 0)) - local_time(2026, 10, 31, 9, 0), 25 * 3600);
  // 02:30 does not exist on 2026-03-08.
  const auto two_thirty = must_parse("30 2 * * *");
  // The missing time is not moved to 03:30 or another hour; that day is skipped and the next run
  // is on March 9.
  EXPECT_EQ(two_thirty.next_after(local_time(2026, 3, 7, 3, 0)), local_time(2026, 3, 9, 2, 30));
}

// A schedule with fixed hours treats the repeated part of the clock as already served once its
// first pass is over, even if the last run was late and fell in the second pass. One with "*" for
// the hour keeps its rhythm through both passes: in New York "0 * * * *" goes from 05:00 to 06:00
// UTC, which are both 01:00 locally.
TEST(ScheduleDst, RepeatedHourFiresOnceForFixedHoursAndInBothPassesForEveryHour) {
  // One question to next_after: the schedule, the moment asked about and the expected answer, both
  // as epoch seconds.
  struct Step {
    const char* schedule;
    std::int64_t after;
    std::int64_t next;
  };
  // Lord Howe shifts by just 30 minutes, so code that assumes a whole repeated hour fails there.
  // 01:45 occurs twice, 30 minutes apart, and a fixed-hour schedule skips the second. 01:15 lies
  // outside the repeated part, and its runs are 24.5 hours apart.
  struct Zone {
    const char* name;
    std::vector<Step> steps;
  };
  // Times in UTC; the comments give the local clock.
  const Zone zones[] = {
      // 2026-11-01: 02:00 EDT becomes 01:00 EST at 06:00 UTC.
      {"America/New_York",
       {
           {"30 1 * * *", utc_time(2026, 11, 1, 4, 0), utc_time(2026, 11, 1, 5, 30)},    // 00:00 EDT -> 01:30 EDT
           {"30 1 * * *", utc_time(2026, 11, 1, 5, 30), utc_time(2026, 11, 2, 6, 30)},   // ran on time
           {"30 1 * * *", utc_time(2026, 11, 1, 5, 45), utc_time(2026, 11, 2, 6, 30)},   // ran late, 01:45 EDT
           {"30 1 * * *", utc_time(2026, 11, 1, 6, 10), utc_time(2026, 11, 2, 6, 30)},   // ran late, 01:10 EST
           {"0,30 1 * * *", utc_time(2026, 11, 1, 5, 30), utc_time(2026, 11, 2, 6, 0)},  // not 01:00 EST
           {"0 1 * * *", utc_time(2026, 11, 1, 5, 0), utc_time(2026, 11, 2, 6, 0)},
           {"0 9 * * *", utc_time(2026, 10, 31, 13, 0), utc_time(2026, 11, 1, 14, 0)},   // the 25-hour day
           {"0 * * * *", utc_time(2026, 11, 1, 5, 0), utc_time(2026, 11, 1, 6, 0)},      // 01:00 EDT -> 01:00 EST
           {"0 * * * *", utc_time(2026, 11, 1, 6, 0), utc_time(2026, 11, 1, 7, 0)},      // -> 02:00 EST
           {"30 * * * *", utc_time(2026, 11, 1, 5, 30), utc_time(2026, 11, 1, 6, 30)},
           {"*/15 * * * *", utc_time(2026, 11, 1, 5, 45), utc_time(2026, 11, 1, 6, 0)},
       }},
      // 2026-10-25: 02:00 BST becomes 01:00 GMT at 01:00 UTC.
      {"Europe/London",
       {
           {"30 1 * * *", utc_time(2026, 10, 24, 12, 0), utc_time(2026, 10, 25, 0, 30)},  // 01:30 BST
           {"30 1 * * *", utc_time(2026, 10, 25, 0, 30), utc_time(2026, 10, 26, 1, 30)},
           {"30 1 * * *", utc_time(2026, 10, 25, 0, 50), utc_time(2026, 10, 26, 1, 30)},
           {"30 1 * * *", utc_time(2026, 10, 25, 1, 5), utc_time(2026, 10, 26, 1, 30)},   // 01:05 GMT
           {"0 2 * * *", utc_time(2026, 10, 24, 1, 0), utc_time(2026, 10, 25, 2, 0)},     // 02:00 GMT once
           {"0 * * * *", utc_time(2026, 10, 25, 0, 0), utc_time(2026, 10, 25, 1, 0)},     // 01:00 BST -> GMT
           {"0 * * * *", utc_time(2026, 10, 25, 1, 0), utc_time(2026, 10, 25, 2, 0)},
       }},
      // 2026-04-05: 02:00 (+11) becomes 01:30 (+10:30) at 15:00 UTC the day
      // before; only half an hour repeats.
      {"Australia/Lord_Howe",
       {
           {"45 1 * * *", utc_time(2026, 4, 4, 14, 45), utc_time(2026, 4, 5, 15, 15)},   // not 01:45 +10:30
           {"45 1 * * *", utc_time(2026, 4, 4, 14, 55), utc_time(2026, 4, 5, 15, 15)},
           {"45 1 * * *", utc_time(2026, 4, 4, 15, 5), utc_time(2026, 4, 5, 15, 15)},
           {"15 1 * * *", utc_time(2026, 4, 3, 14, 15), utc_time(2026, 4, 4, 14, 15)},   // 01:15 +11
           {"15 1 * * *", utc_time(2026, 4, 4, 14, 15), utc_time(2026, 4, 5, 14, 45)},   // 01:15 +10:30
           {"45 * * * *", utc_time(2026, 4, 4, 14, 45), utc_time(2026, 4, 4, 15, 15)},   // both passes
           {"45 * * * *", utc_time(2026, 4, 4, 15, 15), utc_time(2026, 4, 4, 16, 15)},
       }},
  };
  for (const auto& zone : zones) {
    // Set anew for each zone and restored at the end of the pass. The table above is built before
    // this, which is fine because utc_time does not depend on TZ.
    ScopedTz tz(zone.name);
    for (const auto& step : zone.steps) {
      EXPECT_EQ(must_parse(step.schedule).next_after(step.after), step.next)
          << zone.name << " " << step.schedule << " after " << step.after;
    }
  }
}

TEST(RoutineNextRun, FromRecord) {
  // The interval cases do not depend on the zone; the cron cases at the end do.
  ScopedTz tz("America/New_York");
  tavrin::model::Routine r;
  r.id = "rt-1";
  r.schedule = "every 2h";
  r.is_enabled = true;
  // The fraction is dropped, so the interval counts from 1000: 1000 + 7200 = 8200.
  r.enabled_at = 1000.9;
  EXPECT_EQ(r.next_run_at(), 8200);
  // The count starts from the later of enabled_at and last_run_at: 5000 + 7200 = 12200 here, then
  // 6000 + 7200 = 13200 once the routine is enabled again after its last run.
  r.last_run_at = 5000;
  EXPECT_EQ(r.next_run_at(), 12200);
  r.enabled_at = 6000;
  EXPECT_EQ(r.next_run_at(), 13200);
  // A NaN must not win the comparison or spoil the sum, so the other time decides: 6000 here, and
  // 100 + 7200 = 7300 below.
  r.last_run_at = std::nan("");
  EXPECT_EQ(r.next_run_at(), 13200);
  r.enabled_at = std::nan("");
  r.last_run_at = 100;
  EXPECT_EQ(r.next_run_at(), 7300);
  r.enabled_at = 1e300;  // saturates; an overflow gives no next run
  EXPECT_EQ(r.next_run_at(), std::nullopt);
  // A hugely negative time counts as 0 instead of wrapping round, which gives 7200.
  r.enabled_at = -1e300;
  r.last_run_at.reset();
  EXPECT_EQ(r.next_run_at(), 7200);
  r.enabled_at = 0;
  // A disabled routine has no next run even though its schedule is valid.
  r.is_enabled = false;
  EXPECT_EQ(r.next_run_at(), std::nullopt);
  r.is_enabled = true;
  // Text that does not parse gives no next run instead of an error, which matters because the
  // record reader accepts any schedule text.
  r.schedule = "whenever";
  EXPECT_EQ(r.next_run_at(), std::nullopt);
  r.schedule = "0 9 * * 1-5";
  // Present-day epoch seconds fit exactly in a double, so the cast loses nothing. Enabled at
  // exactly 9:00 on Friday, the routine first runs on Monday.
  r.enabled_at = static_cast<double>(local_time(2026, 6, 5, 9, 0));
  EXPECT_EQ(r.next_run_at(), local_time(2026, 6, 8, 9, 0));
  // A valid schedule whose date never occurs also gives no next run, so an empty result does not
  // by itself mean a bad schedule.
  r.schedule = "0 0 31 2 *";
  EXPECT_EQ(r.next_run_at(), std::nullopt);
}
