#include "platform/unicode.hpp"

#include <cstdio>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVRIN_UNICODE_AVX2 1
#endif

#include "platform/cpu.hpp"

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

#if defined(TAVRIN_UNICODE_AVX2)
// From `i`, past the 32-byte blocks that valid_utf8's quick test below
// passes, to the first it does not pass or the last 31 bytes.
__attribute__((target("avx2"))) std::size_t past_quick_blocks_avx2(std::string_view bytes, std::size_t i,
                                                                    bool watch_folds) {
  const __m256i below_lead = _mm256_set1_epi8(-63), above_lead = _mm256_set1_epi8(-32);
  const __m256i below_cont = _mm256_set1_epi8(-64);
  const __m256i c4 = _mm256_set1_epi8(static_cast<char>(0xC4)), c5 = _mm256_set1_epi8(static_cast<char>(0xC5));
  for (; bytes.size() - i >= 32; i += 32) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes.data() + i));
    const auto high = static_cast<std::uint32_t>(_mm256_movemask_epi8(v));
    if (high == 0) continue;
    const auto cont = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below_cont, v)));
    const auto lead = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpgt_epi8(v, below_lead), _mm256_cmpgt_epi8(above_lead, v))));
    if ((lead | cont) != high || (static_cast<std::uint64_t>(lead) << 1) != cont) return i;
    if (watch_folds && _mm256_movemask_epi8(_mm256_or_si256(_mm256_cmpeq_epi8(v, c4), _mm256_cmpeq_epi8(v, c5))) != 0)
      return i;
  }
  return i;
}
#endif

// is_valid_utf8, and with `folds` whether the text holds one of those.
bool valid_utf8(std::string_view bytes, bool* folds) {
  std::size_t i = 0;
  char32_t cp;
  std::size_t bad;
#if defined(TAVRIN_UNICODE_AVX2)
  const bool avx2 = bytes.size() >= 32 && cpu::has_avx2();
#endif
  while (i < bytes.size()) {
#if defined(TAVRIN_UNICODE_AVX2)
    // The same test 32 bytes at a time where the processor has AVX2.
    if (avx2 && bytes.size() - i >= 32) {
      const std::size_t past = past_quick_blocks_avx2(bytes, i, folds && !*folds);
      if (past != i) {
        i = past;
        continue;
      }
    }
#endif
    // Runs of ASCII, common in source text, are skipped 16 bytes at a time,
    // and so are blocks whose other bytes all pair up as two-byte
    // characters (Latin letters, the middle dot) held whole inside the
    // block (none led by 0xC4 or 0xC5 while `folds` is still to be told);
    // any other block is left at its first byte above ASCII.
    if (bytes.size() - i >= 16) {
#if defined(__SSE2__)
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (high == 0) {
        i += 16;
        continue;
      }
      // As signed bytes, continuation bytes 0x80-0xBF lie below -64 and
      // the leads of two-byte characters 0xC2-0xDF between -63 and -32.
      const auto cont = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmplt_epi8(v, _mm_set1_epi8(-64))));
      const auto lead = static_cast<unsigned>(_mm_movemask_epi8(
          _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)))));
      const bool may_fold =
          folds && !*folds &&
          _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC4))),
                                         _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xC5))))) != 0;
      if ((lead | cont) == high && (lead << 1) == cont && !may_fold) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(high));
#else
      std::uint64_t a, b;
      std::memcpy(&a, bytes.data() + i, 8);
      std::memcpy(&b, bytes.data() + i + 8, 8);
      if (((a | b) & 0x8080808080808080ull) == 0) {
        i += 16;
        continue;
      }
#endif
    }
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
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
