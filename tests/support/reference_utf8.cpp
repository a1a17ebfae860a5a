/*
 * Decodes UTF-8 with a small state machine and encodes it by ranges of the code point; the lossy
 * and validity helpers are built from those two. A lead byte sets how many continuation bytes must
 * follow and may narrow the range of the first. Validity rests on the error count and not on the
 * output, since well-formed input may itself contain U+FFFD.
 */
#include "support/reference_utf8.hpp"

namespace tavrin_test {

std::u32string reference_decode_utf8(std::string_view bytes, std::size_t* errors) {
  std::u32string out;
  std::size_t bad = 0;
  char32_t code_point = 0;
  int needed = 0, seen = 0;
  unsigned lower = 0x80, upper = 0xBF;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const unsigned b = static_cast<unsigned char>(bytes[i]);
    if (needed == 0) {
      ++i;
      if (b <= 0x7F) {
        out.push_back(b);
      } else if (b >= 0xC2 && b <= 0xDF) {
        needed = 1;
        code_point = b & 0x1F;
      } else if (b >= 0xE0 && b <= 0xEF) {
        // The narrowed range shuts out overlong forms after E0 and, below, surrogates after ED.
        if (b == 0xE0) lower = 0xA0;
        if (b == 0xED) upper = 0x9F;
        needed = 2;
        code_point = b & 0x0F;
      } else if (b >= 0xF0 && b <= 0xF4) {
        // Likewise, F0 must not encode anything below 0x10000, nor F4 anything above 0x10FFFF.
        if (b == 0xF0) lower = 0x90;
        if (b == 0xF4) upper = 0x8F;
        needed = 3;
        code_point = b & 0x07;
      } else {
        out.push_back(U'\uFFFD');
        ++bad;
      }
      continue;
    }
    // For E2 82 41, the 41 fails here: E2 82 becomes one U+FFFD, then 41 is read as "A".
    if (b < lower || b > upper) {
      // The sequence so far is one error; this byte is read again afresh.
      code_point = 0, needed = 0, seen = 0, lower = 0x80, upper = 0xBF;
      out.push_back(U'\uFFFD');
      ++bad;
      continue;
    }
    ++i;
    lower = 0x80, upper = 0xBF;
    // C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    code_point = (code_point << 6) | (b & 0x3F);
    if (++seen == needed) {
      out.push_back(code_point);
      code_point = 0, needed = 0, seen = 0;
    }
  }
  // Input that ends inside a sequence counts as one error, however many of its bytes came.
  if (needed != 0) {
    out.push_back(U'\uFFFD');
    ++bad;
  }
  if (errors) *errors = bad;
  return out;
}

std::string reference_encode_utf8(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

std::string reference_lossy_utf8(std::string_view bytes) { return reference_encode_utf8(reference_decode_utf8(bytes)); }

bool reference_valid_utf8(std::string_view bytes) {
  std::size_t errors = 0;
  reference_decode_utf8(bytes, &errors);
  return errors == 0;
}

}  // namespace tavrin_test
