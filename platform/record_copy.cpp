#include "platform/record_copy.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json_escape.hpp"
#include "platform/unicode.hpp"

namespace tavrin_platform::record {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// Eight bytes of text at `p`, in memory order.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// Whether a byte of `w` is zero.
constexpr std::uint64_t has_zero(std::uint64_t w) { return (w - kOnes) & ~w & kHighs; }

// The offset just past the string whose opening quote is at `i`, or npos.
std::size_t string_end(std::string_view t, std::size_t i) {
  ++i;
  for (;;) {
    if (i >= t.size()) return npos;
    const void* found = std::memchr(t.data() + i, '"', t.size() - i);
    if (!found) return npos;
    const std::size_t quote = static_cast<std::size_t>(static_cast<const char*>(found) - t.data());
    // A quote ends the string unless an odd run of backslashes escapes it.
    std::size_t slashes = 0;
    while (quote - slashes > i && t[quote - slashes - 1] == '\\') ++slashes;
    if (slashes % 2 == 0) return quote + 1;
    i = quote + 1;
  }
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Whether a byte of `w` is one a string's text may not hold as it is: a
// quote, a backslash, a control character or a byte of a multi-byte
// character (each of which the byte-by-byte check looks at).
bool word_needs_a_look(std::uint64_t w) {
  // With no high bit set, the less-than test below is exact.
  if (w & kHighs) return true;
  const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHighs;
  return (control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}

}  // namespace

std::size_t compact_value_end(std::string_view t, std::size_t i) {
  if (i >= t.size()) return npos;
  const char c = t[i];
  if (c == '"') return string_end(t, i);
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char d = t[i];
      if (d == '"') {
        i = string_end(t, i);
        if (i == npos) return npos;
        continue;
      }
      if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return npos;
  }
  const std::size_t start = i;
  while (i < t.size() && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i == start ? npos : i;
}

bool SortedCopy::string(std::string_view t) {
  // The writer escapes `"`, `\`, the control characters (the usual five
  // by letter, the rest as \u00xx) and nothing else, and writes only
  // well-formed UTF-8.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return false;
  const std::size_t end = t.size() - 1;
  std::size_t i = 1;
  while (i < end) {
    // Most of a text is plain ASCII: eight bytes at a time while it is.
    if (i + 8 <= end && !word_needs_a_look(load8(t.data() + i))) {
      i += 8;
      continue;
    }
    const auto ch = static_cast<unsigned char>(t[i]);
    if (ch == '"' || ch < 0x20) return false;
    if (ch >= 0x80) {
      char32_t cp;
      std::size_t bad;
      const std::size_t n = unicode::decode_at(t.substr(0, end), i, cp, bad);
      if (n == 0) return false;
      i += n;
      continue;
    }
    if (ch != '\\') {
      ++i;
      continue;
    }
    if (i + 1 >= end) return false;
    const char e = t[i + 1];
    if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
      i += 2;
      continue;
    }
    if (e != 'u' || i + 6 > end || t[i + 2] != '0' || t[i + 3] != '0' || !is_lower_hex(t[i + 4]) ||
        !is_lower_hex(t[i + 5])) {
      return false;
    }
    const int code = json_escape::hex_digit(static_cast<unsigned char>(t[i + 4])) * 16 +
                     json_escape::hex_digit(static_cast<unsigned char>(t[i + 5]));
    // Past 0x1f, and the five with a letter of their own, are not escaped so.
    if (code >= 0x20 || code == '\b' || code == '\f' || code == '\n' || code == '\r' || code == '\t') return false;
    i += 6;
  }
  out_.append(t);
  return true;
}

bool SortedCopy::boolean(std::string_view t) {
  if (t != "true" && t != "false") return false;
  out_.append(t);
  return true;
}

namespace {

// Whether `t` is a double's text as the writer writes it, told from the
// digits alone, for the usual shape of a timestamp: [-]D.F, D not starting
// with 0, at most 15 significant digits. No other text of 15 digits or
// fewer reads as the same double, so the shortest text is these digits, and
// in the fixed form, never longer than the exponent form here: D.F with no
// trailing 0 in F, or a whole number's digits with the ".0" the writer adds.
// False for every other text (the caller converts to tell).
bool is_plain_written_double(std::string_view t) {
  std::size_t i = t.empty() || t[0] != '-' ? 0 : 1;
  if (i >= t.size() || t[i] < '1' || t[i] > '9') return false;
  const std::size_t first = i;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  const std::size_t whole = i - first;
  if (i + 1 >= t.size() || t[i] != '.') return false;
  const std::size_t point = i++;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
  if (i != t.size()) return false;
  const std::size_t fraction = t.size() - point - 1;
  if (fraction == 1 && t[point + 1] == '0') {
    // The shortest digits leave out the whole number's trailing zeros;
    // the fixed form is taken when no longer than d.ddde+XX.
    std::size_t zeros = 0;
    while (t[point - 1 - zeros] == '0') ++zeros;
    const std::size_t digits = whole - zeros;
    return whole <= 15 && whole <= (digits > 1 ? digits + 1 : 1) + 4;
  }
  return t.back() != '0' && whole + fraction <= 15;
}

// Whether `t`, of the shape [-]W.F with 16 or 17 significant digits (a
// timestamp to the tenth of a microsecond), is the shortest text of `d`, the
// double it reads as, told with integers rather than by writing `d`
// again. The writer's text of `d` is the text of fewest characters that
// reads as `d`, the nearest to `d` of those. Scaled by 2^(s+1) * 10^k (d =
// m / 2^s, k digits in F) every number below is whole: D is the text's
// value, d is C, and what reads as d lies within 10^k of C. The text is
// the writer's when
//   - it reads as d, inside that interval (not on its edge);
//   - it is nearer d than half a step of its last digit (so no other text of
//     as many digits is nearer);
//   - no text with one digit fewer in F lies within the interval, edges
//     counted (so none is shorter).
// W neither 1 followed by zeros nor all nines: every text near d then has
// W's count of whole digits, so "fewer characters" is "fewer digits in F".
// Any case left out (a power of two, a tie, a number past 2^53) returns
// false and goes the long way.
bool is_long_written_double(std::string_view t, double d) {
  std::size_t i = t[0] == '-' ? 1 : 0;
  const std::size_t point = t.find('.', i);
  if (point == npos || point == i || t[i] == '0' || point + 1 >= t.size() || t.back() == '0') return false;
  const std::size_t whole = point - i;
  const std::size_t k = t.size() - point - 1;
  if (whole + k < 16 || whole + k > 17) return false;
  std::uint64_t n = 0;
  bool all_nines = true;
  bool power_of_ten = t[i] == '1';
  for (std::size_t j = i; j < t.size(); ++j) {
    if (j == point) continue;
    const char c = t[j];
    if (c < '0' || c > '9') return false;
    if (j < point) {
      all_nines = all_nines && c == '9';
      if (j > i) power_of_ten = power_of_ten && c == '0';
    }
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (all_nines || power_of_ten) return false;
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int exponent = static_cast<int>((bits >> 52) & 0x7ff);
  const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
  const int s = 1075 - exponent;  // d = m / 2^s
  if (exponent == 0 || fraction == 0 || s < 1 || s > 52) return false;
  using u128 = unsigned __int128;
  const std::uint64_t m = fraction | (std::uint64_t{1} << 52);
  u128 ten_k = 1;
  for (std::size_t j = 0; j < k; ++j) ten_k *= 10;
  const u128 value = static_cast<u128>(n) << (s + 1);
  const u128 c = static_cast<u128>(2 * m) * ten_k;
  const u128 off = value > c ? value - c : c - value;
  if (off >= ten_k || off >= (static_cast<u128>(1) << s)) return false;
  // The first multiple of a step of one digit fewer at or past the
  // interval's low edge lies past its high edge.
  const u128 step = static_cast<u128>(10) << (s + 1);
  const u128 low = c - ten_k;
  const u128 rest = low % step;
  const u128 first = rest == 0 ? low : low + (step - rest);
  return first > c + ten_k;
}

}  // namespace

bool SortedCopy::float64(std::string_view t) {
  // The writer's text of a finite double: its shortest form, with ".0"
  // when that would read as an integer.
  if (is_plain_written_double(t)) {
    out_.append(t);
    return true;
  }
  double d;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || p != t.data() + t.size() || !std::isfinite(d)) return false;
  if (is_long_written_double(t, d)) {
    out_.append(t);
    return true;
  }
  char buf[64];
  const auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec2 != std::errc()) return false;
  std::string_view written(buf, static_cast<std::size_t>(q - buf));
  // Two searches for one character each: find_first_of(".e") searches
  // the set once for every character of the text.
  if (written.find('.') == npos && written.find('e') == npos) {
    if (t.size() != written.size() + 2 || t.substr(0, written.size()) != written || t.substr(written.size()) != ".0")
      return false;
  } else if (t != written) {
    return false;
  }
  out_.append(t);
  return true;
}

bool SortedCopy::int64(std::string_view t) {
  std::int64_t n;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size()) return false;
  char buf[24];
  const auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, n);
  if (ec2 != std::errc() || t != std::string_view(buf, static_cast<std::size_t>(q - buf))) return false;
  out_.append(t);
  return true;
}

bool SortedCopy::uint64(std::string_view t, std::uint64_t max) {
  std::uint64_t n;
  const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || p != t.data() + t.size() || n > max) return false;
  char buf[24];
  const auto [q, ec2] = std::to_chars(buf, buf + sizeof buf, n);
  if (ec2 != std::errc() || t != std::string_view(buf, static_cast<std::size_t>(q - buf))) return false;
  out_.append(t);
  return true;
}

void SortedCopy::key(std::string_view raw_key) {
  // One append of the whole piece: a copy writes a dozen keys a record.
  char piece[64];
  if (raw_key.size() + 3 > sizeof piece) {
    out_.push_back('"');
    out_.append(raw_key);
    out_.append("\":");
    return;
  }
  piece[0] = '"';
  std::memcpy(piece + 1, raw_key.data(), raw_key.size());
  piece[raw_key.size() + 1] = '"';
  piece[raw_key.size() + 2] = ':';
  out_.append(piece, raw_key.size() + 3);
}

bool SortedCopy::members(std::string_view t, RawMember* out, std::size_t max, std::size_t& count) {
  count = 0;
  if (t.size() < 2 || t.front() != '{' || t.back() != '}') return false;
  if (t.size() == 2) return true;
  std::size_t i = 1;
  for (;;) {
    if (count == max || t[i] != '"') return false;
    const std::size_t key_end = string_end(t, i);
    if (key_end == npos || key_end >= t.size() || t[key_end] != ':') return false;
    const std::size_t value_end = compact_value_end(t, key_end + 1);
    if (value_end == npos || value_end >= t.size()) return false;
    out[count++] = RawMember{t.substr(i + 1, key_end - i - 2), t.substr(key_end + 1, value_end - key_end - 1)};
    if (value_end + 1 == t.size()) return true;
    if (t[value_end] != ',') return false;
    i = value_end + 1;
  }
}

}  // namespace tavrin_platform::record
