#include "platform/text.hpp"

#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVRIN_TEXT_AVX2 1
#endif

#include "platform/cpu.hpp"

namespace tavrin_platform::text {

namespace {

bool equal_folded(const char* at, std::string_view needle) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (ascii_lower(at[i]) != needle[i]) return false;
  }
  return true;
}

#if defined(TAVRIN_TEXT_AVX2)
// find_ascii_folded's scan, 32 places at a time from `i` while 32 remain
// of `places`: the place found, or where the scan stopped in `i`.
__attribute__((target("avx2"))) std::size_t find_folded_avx2(std::string_view hay, std::string_view needle,
                                                             std::size_t places, std::size_t& i) {
  const std::size_t m = needle.size();
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i first = _mm256_set1_epi8(static_cast<char>(needle[0] | 0x20));
  const __m256i last = _mm256_set1_epi8(static_cast<char>(needle[m - 1] | 0x20));
  for (; i + 32 <= places; i += 32) {
    const __m256i a = _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i)), case_bit);
    const __m256i b =
        _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(hay.data() + i + m - 1)), case_bit);
    auto mask = static_cast<unsigned>(
        _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    while (mask) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (equal_folded(hay.data() + i + bit, needle)) return i + bit;
      mask &= mask - 1;
    }
  }
  return std::string_view::npos;
}
#endif

}  // namespace

// Candidates are the places where the first and the last byte agree once
// 0x20 is set (exact for letters, a superset for other bytes), 32 or
// sixteen places at a time; each is then compared in full.
bool contains_ascii_folded(std::string_view hay, std::string_view needle) {
  return find_ascii_folded(hay, needle) != std::string_view::npos;
}

std::size_t find_ascii_folded(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  if (from > hay.size()) return std::string_view::npos;
  if (m == 0) return from;
  if (m > hay.size() - from) return std::string_view::npos;
  if (m == 1 && !(needle[0] >= 'a' && needle[0] <= 'z')) {
    // One byte that no case folds onto: the C library's scan.
    const void* at = std::memchr(hay.data() + from, needle[0], hay.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
  }
  const std::size_t places = hay.size() - m + 1;
  std::size_t i = from;
#if defined(TAVRIN_TEXT_AVX2)
  if (cpu::has_avx2()) {
    if (const std::size_t at = find_folded_avx2(hay, needle, places, i); at != std::string_view::npos) return at;
  }
#endif
#if defined(__SSE2__)
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i first = _mm_set1_epi8(static_cast<char>(needle[0] | 0x20));
  const __m128i last = _mm_set1_epi8(static_cast<char>(needle[m - 1] | 0x20));
  for (; i + 16 <= places; i += 16) {
    const __m128i a = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i)), case_bit);
    const __m128i b =
        _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + m - 1)), case_bit);
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (equal_folded(hay.data() + i + bit, needle)) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < places; ++i) {
    if (equal_folded(hay.data() + i, needle)) return i;
  }
  return std::string_view::npos;
}

bool folds_into_ascii(std::string_view bytes) {
  static constexpr std::string_view kSequences[] = {"\xC4\xB0", "\xC4\xB1", "\xC5\xBF", "\xE2\x84\xAA"};
  // Past the blocks holding none of their lead bytes, in one pass: most
  // texts hold none at all.
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i c4 = _mm_set1_epi8(static_cast<char>(0xC4));
  const __m128i c5 = _mm_set1_epi8(static_cast<char>(0xC5));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  for (; i + 16 <= bytes.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes.data() + i));
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, e2), _mm_or_si128(_mm_cmpeq_epi8(v, c4), _mm_cmpeq_epi8(v, c5)));
    if (_mm_movemask_epi8(hit) != 0) break;
  }
#endif
  const auto rest = bytes.substr(i);
  for (const std::string_view seq : kSequences) {
    if (find_bytes(rest, seq) != std::string_view::npos) return true;
  }
  return false;
}

// As above, without folding: sixteen places at a time, a candidate where
// the first and the last byte agree.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  const std::size_t m = needle.size();
  if (from > hay.size()) return std::string_view::npos;
  if (m == 0) return from;
  if (m > hay.size() - from) return std::string_view::npos;
  const std::size_t places = hay.size() - m + 1;
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(needle[0]);
  const __m128i last = _mm_set1_epi8(needle[m - 1]);
  for (; i + 16 <= places; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay.data() + i + m - 1));
    auto mask = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask) {
      const auto bit = static_cast<unsigned>(__builtin_ctz(mask));
      if (std::memcmp(hay.data() + i + bit, needle.data(), m) == 0) return i + bit;
      mask &= mask - 1;
    }
  }
#endif
  for (; i < places; ++i) {
    if (hay[i] == needle[0] && std::memcmp(hay.data() + i, needle.data(), m) == 0) return i;
  }
  return std::string_view::npos;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavrin_platform::text
