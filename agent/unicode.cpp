/*
 * Decodes UTF-8 to code points, moving one byte past an invalid spot and trying again from there.
 */
#include "agent/unicode.hpp"

namespace tavrin_agent::unicode {

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  // Each pass consumes at least one byte, so this capacity is enough.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    std::size_t bad;
    const std::size_t n = tavrin_platform::unicode::decode_at(s, i, c, bad);
    if (n == 0) {
      out.push_back(tavrin_platform::unicode::kReplacement);
      ++i;
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

}  // namespace tavrin_agent::unicode
