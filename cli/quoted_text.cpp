/*
 * Copies a text one code point at a time, putting an escape in place of each that could break or
 * hide in a one-line message.
 */
#include "cli/quoted_text.hpp"

#include <cstdio>

#include "platform/unicode.hpp"

namespace tavrin {

namespace uni = tavrin_platform::unicode;

std::string quoted_text(std::string_view raw) {
  // Bad UTF-8 is replaced first, so the loop decodes valid text only.
  const std::string text = uni::lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = uni::decode_at(text, i, cp, bad);
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text, i, n);
        }
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace tavrin
