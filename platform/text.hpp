// Byte-level text helpers for protocol strings (header names, model ids,
// URLs), where only ASCII letters fold and Unicode rules do not apply.
#pragma once

#include <string>
#include <string_view>

namespace tavrin_platform::text {

// The value of one hexadecimal digit; -1 for any other character.
constexpr int hex_digit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Whether `a` and `b` are equal with ASCII letters folded.
constexpr bool equals_ascii_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether `needle`, lower-case ASCII, occurs in `hay` with ASCII letters
// folded. Bytes of 0x80 and above only ever match themselves.
bool contains_ascii_folded(std::string_view hay, std::string_view needle);
// The first place from `from` on where it occurs so; npos when it does not.
std::size_t find_ascii_folded(std::string_view hay, std::string_view needle, std::size_t from = 0);

// Whether the bytes hold a character that case-insensitive matching, or
// the lower-casing of an expression's required texts, takes for an ASCII
// letter: U+0130, U+0131, U+017F or U+212A. Text without them matches an
// ASCII letter, either case, only where the letter itself stands.
bool folds_into_ascii(std::string_view bytes);

// The first place where `needle` occurs in `hay` from `from` on, byte for
// byte; npos when it does not.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from = 0);

// The text with &, <, >, " and ' written as character references, safe
// inside HTML text and attribute values.
std::string html_escape(std::string_view text);

// `url` with every trailing "/" removed.
constexpr std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace tavrin_platform::text
