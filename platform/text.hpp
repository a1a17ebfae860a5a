// Byte-level text helpers for protocol strings (header names, model ids,
// URLs), where only ASCII letters fold and Unicode rules do not apply.
#pragma once

#include <string>
#include <string_view>

namespace tavrin_platform::text {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// `url` with every trailing "/" removed.
constexpr std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

}  // namespace tavrin_platform::text
