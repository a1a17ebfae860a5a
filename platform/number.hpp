// Numbers that come from outside (headers, replies, records, models): their
// conversion into fixed-width integers, and their plain decimal text. A
// plain cast of a double that does not fit is undefined behaviour, so the
// conversions saturate at the target's limits instead; NaN reads as 0.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace tavrin_platform::number {

// Toward zero; negative values and NaN give 0; 2^64 and above the largest
// value.
inline std::uint64_t saturating_u64(double value) {
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// Toward zero; NaN gives 0; values beyond either end give that end.
inline std::int64_t saturating_i64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The shortest plain decimal text that reads back as the same double, never
// in exponent form: 30 -> "30", 2.5 -> "2.5", 1e-05 -> "0.00001", 1e20 ->
// "100000000000000000000". NaN and infinities as "NaN", "inf", "-inf".
inline std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The longest fixed form of a finite double (the smallest subnormal) is
  // well under 400 characters.
  char buf[400];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(value);
  return std::string(buf, end);
}

}  // namespace tavrin_platform::number
