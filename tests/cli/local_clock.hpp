// Unix times of local clock times, in whatever time zone the test runs.
#pragma once

#include <cstdint>
#include <ctime>

namespace tavrin_test {

// The daylight-saving flag is left to the system to decide.
inline std::int64_t local_time(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm));
}

}  // namespace tavrin_test
