#include "platform/unicode.hpp"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "platform/byte_words.hpp"

namespace tavrin_platform::unicode {

std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp, std::size_t& bad_len) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char b0 = byte(pos);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    bad_len = 1;
    return 0;
  }
  char32_t value = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const std::size_t i = pos + k;
    const unsigned char lower = k == 1 ? lo : 0x80;
    const unsigned char upper = k == 1 ? hi : 0xBF;
    if (i >= text.size() || byte(i) < lower || byte(i) > upper) {
      bad_len = k;
      return 0;
    }
    value = (value << 6) | (byte(i) & 0x3F);
  }
  cp = value;
  return len;
}

namespace {

// The characters that ASCII case folding takes onto an ASCII letter (as
// text::folds_into_ascii finds them): İ, ı, ſ and the Kelvin sign.
bool folds_onto_ascii(char32_t cp) { return cp == 0x130 || cp == 0x131 || cp == 0x17F || cp == 0x212A; }

// Whether the bytes of `w` above ASCII all pair up as two-byte characters
// (Latin letters, the middle dot) held whole inside it, none led by 0xC4
// or 0xC5 when `watch_folds`.
bool whole_two_byte_characters(std::uint64_t w, bool watch_folds) {
  using byte_words::kEveryByte, byte_words::word_holds;
  constexpr std::uint64_t top = kEveryByte << 7;
  // Bits 7, 6 and 5 of each byte, at its top bit.
  const std::uint64_t high = w & top, six = (w << 1) & top, five = (w << 2) & top;
  const std::uint64_t cont = high & ~six;         // 0x80-0xBF
  const std::uint64_t lead = high & six & ~five;  // 0xC0-0xDF
  // Each lead followed by a continuation and each continuation led, the
  // last byte no lead, and no lead of an overlong form (0xC0, 0xC1).
  return (lead | cont) == high && (lead << 8) == cont && (lead >> 56) == 0 &&
         !word_holds(w & (kEveryByte * 0xFE), 0xC0) && !(watch_folds && (word_holds(w, 0xC4) || word_holds(w, 0xC5)));
}

// is_valid_utf8, and with `folds` whether the text holds one of those.
bool valid_utf8(std::string_view bytes, bool* folds) {
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
  while (i < bytes.size()) {
    // Runs of ASCII, most of most texts, are passed eight bytes at a time,
    // and so are words whose other bytes are whole two-byte characters.
    if (bytes.size() - i >= 8) {
      const std::uint64_t w = byte_words::word_at(bytes.data() + i);
      if (byte_words::word_is_ascii(w) || whole_two_byte_characters(w, folds && !*folds)) {
        i += 8;
        continue;
      }
    }
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // A two-byte character (Latin letters, the middle dot) is valid as
    // soon as its second byte continues it; those led by 0xC4 or 0xC5 are
    // decoded when `folds` is asked for.
    if (lead >= 0xC2 && lead <= 0xDF && i + 1 < bytes.size() &&
        (static_cast<unsigned char>(bytes[i + 1]) & 0xC0) == 0x80 && !(folds && (lead == 0xC4 || lead == 0xC5))) {
      i += 2;
      continue;
    }
    const std::size_t n = decode_at(bytes, i, cp, bad);
    if (n == 0) return false;
    if (folds && folds_onto_ascii(cp)) *folds = true;
    i += n;
  }
  return true;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) { return valid_utf8(bytes, nullptr); }

bool is_valid_utf8(std::string_view bytes, bool& folds_into_ascii) {
  folds_into_ascii = false;
  return valid_utf8(bytes, &folds_into_ascii);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  // Most text is valid already; checking it runs over ASCII many bytes at
  // a time, decoding goes one character at a time.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
  while (i < bytes.size()) {
    const std::size_t n = decode_at(bytes, i, cp, bad);
    if (n == 0) {
      append_utf8(out, kReplacement);
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool is_white_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_word_char(char32_t cp) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_ND_MASK | U_GC_PC_MASK)) != 0;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool white = false;
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_at(text, i, cp, bad);
    if (n != 0 && is_white_space(cp)) {
      white = true;
    } else {
      if (white && !out.empty()) out += ' ';
      white = false;
      if (n == 0) n = bad;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
  while (i < text.size()) {
    const std::size_t n = decode_at(text, i, cp, bad);
    if (n == 0 || !is_white_space(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    std::size_t bad;
    const std::size_t n = decode_at(text, start, cp, bad);
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::string to_lower(std::string_view text) {
  const std::string valid = lossy_utf8(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {
// The code point at `i`, or U+FFFD for a maximal invalid subpart there;
// moves `i` past it.
char32_t decode_next(std::string_view text, std::size_t& i) {
  char32_t cp;
  std::size_t bad;
  const std::size_t n = decode_at(text, i, cp, bad);
  i += n == 0 ? bad : n;
  return n == 0 ? kReplacement : cp;
}
}  // namespace

std::size_t count_chars(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) decode_next(text, i);
  return count;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<UChar32>(decode_next(text, i));
    const auto type = u_charType(c);
    if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) continue;
    const auto east_asian = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
    width += east_asian == U_EA_WIDE || east_asian == U_EA_FULLWIDTH ? 2 : 1;
  }
  return width;
}

std::string_view take_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < text.size(); ++k) decode_next(text, i);
  return text.substr(0, i);
}

std::string quoted(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_at(text, i, cp, bad);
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

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0, start = std::string::npos;
  while (i < text.size()) {
    char32_t cp;
    std::size_t bad;
    std::size_t n = decode_at(text, i, cp, bad);
    const bool white = n != 0 && is_white_space(cp);
    if (n == 0) n = bad;
    if (white) {
      if (start != std::string::npos) out.push_back(text.substr(start, i - start));
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string::npos) out.push_back(text.substr(start));
  return out;
}

}  // namespace tavrin_platform::unicode
