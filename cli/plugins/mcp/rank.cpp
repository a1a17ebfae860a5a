#include "cli/plugins/mcp/rank.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TAVRIN_RANK_AVX2 1
#endif

#include "platform/cpu.hpp"
#include "platform/text.hpp"

namespace tavrin::plugins::mcp {

namespace text = tavrin_platform::text;

namespace {

constexpr std::size_t kStrongFields = 4;
constexpr std::size_t kFields = 7;
constexpr std::size_t kQualifyingTermBytes = 4;

constexpr bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

constexpr std::array<bool, 256> kAlnum = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = alnum(static_cast<char>(c));
  return table;
}();

constexpr std::array<char, 256> kLower = [] {
  std::array<char, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return table;
}();

// `s` with ASCII letters lower-cased, into `out`.
void lower_into(std::string_view s, std::string& out) {
  out.resize(s.size());
  const char* from = s.data();
  char* to = out.data();
  for (const char* const end = from + s.size(); from < end; ++from, ++to) *to = kLower[static_cast<unsigned char>(*from)];
}

// Whether `text` folded to lower case equals the lower-case `term`.
bool folded_equal(const char* text, const char* term, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    if (kLower[static_cast<unsigned char>(text[i])] != term[i]) return false;
  }
  return true;
}

// Bit j set when p[j] is an ASCII letter or digit, for the `len` <= 64
// bytes at `p`; the bits past `len` are clear.
std::uint64_t alnum_mask(const char* p, std::size_t len) {
  std::uint64_t m = 0;
#if defined(__SSE2__)
  if (len == 64) {
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i to_alpha = _mm_set1_epi8(static_cast<char>(128 - 'a'));
    const __m128i alpha_top = _mm_set1_epi8(static_cast<char>(-128 + 26));
    const __m128i to_digit = _mm_set1_epi8(static_cast<char>(128 - '0'));
    const __m128i digit_top = _mm_set1_epi8(static_cast<char>(-128 + 10));
    for (int part = 0; part < 4; ++part) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
      // Each range check moves its range to the bottom of the signed bytes.
      const __m128i alpha = _mm_cmplt_epi8(_mm_add_epi8(_mm_or_si128(v, case_bit), to_alpha), alpha_top);
      const __m128i digit = _mm_cmplt_epi8(_mm_add_epi8(v, to_digit), digit_top);
      const auto bits = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(alpha, digit)));
      m |= static_cast<std::uint64_t>(bits) << (16 * part);
    }
    return m;
  }
#endif
  for (std::size_t j = 0; j < len; ++j) m |= static_cast<std::uint64_t>(kAlnum[static_cast<unsigned char>(p[j])]) << j;
  return m;
}

// The first three bytes of the query's terms, as the nibble tables of a
// byte-wise lookup. The terms fall into eight groups (a bit each); the run
// starting at byte p may equal a term of group g when bit g is set in the
// entries of p, p+1 and p+2 in their tables: lo[c & 15] & hi[c >> 4], c
// with ASCII letters folded to lower case. Each table holds the bytes of
// its place of a group's terms and some others besides (the pairs of their
// nibbles), so every run equal to a term passes and most others do not.
// Past a term's end every byte passes.
struct TermStarts {
  alignas(16) std::uint8_t lo[3][16] = {};
  alignas(16) std::uint8_t hi[3][16] = {};

  void add(std::size_t k, std::string_view term) {
    const auto bit = static_cast<std::uint8_t>(1u << (k % 8));
    for (std::size_t place = 0; place < 3; ++place) {
      if (place < term.size()) {
        const auto c = static_cast<unsigned char>(term[place]);
        lo[place][c & 15] |= bit;
        hi[place][c >> 4] |= bit;
      } else {
        for (std::size_t n = 0; n < 16; ++n) {
          lo[place][n] |= bit;
          hi[place][n] |= bit;
        }
      }
    }
  }
};

#if defined(TAVRIN_RANK_AVX2)
__attribute__((target("avx2"))) inline __m256i rank_table(const std::uint8_t* t) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(t)));
}

__attribute__((target("avx2"))) inline __m256i rank_lookup(__m256i lo, __m256i hi, __m256i c) {
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  return _mm256_and_si256(_mm256_shuffle_epi8(lo, _mm256_and_si256(c, nibble)),
                          _mm256_shuffle_epi8(hi, _mm256_and_si256(_mm256_srli_epi16(c, 4), nibble)));
}

// For each of `blocks` blocks of 64 bytes at `p`: the ASCII letters and
// digits, and the bytes where a run equal to a term may start (before the
// test that a run starts there). Reads two bytes past the last block.
__attribute__((target("avx2"))) void term_start_masks(const char* p, std::size_t blocks, const TermStarts& starts,
                                                      std::uint64_t* alnum, std::uint64_t* may_start) {
  const __m256i case_bit = _mm256_set1_epi8(0x20);
  const __m256i to_alpha = _mm256_set1_epi8(static_cast<char>(128 - 'a'));
  const __m256i alpha_top = _mm256_set1_epi8(static_cast<char>(-128 + 26));
  const __m256i to_digit = _mm256_set1_epi8(static_cast<char>(128 - '0'));
  const __m256i digit_top = _mm256_set1_epi8(static_cast<char>(-128 + 10));
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo[3], hi[3];
  for (int place = 0; place < 3; ++place) {
    lo[place] = rank_table(starts.lo[place]);
    hi[place] = rank_table(starts.hi[place]);
  }
  for (std::size_t b = 0; b < blocks; ++b, p += 64) {
    std::uint64_t a = 0, m = 0;
    for (int half = 0; half < 2; ++half) {
      const char* at = p + 32 * half;
      const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
      const __m256i folded = _mm256_or_si256(v, case_bit);
      // Each range check moves its range to the bottom of the signed bytes.
      const __m256i alpha = _mm256_cmpgt_epi8(alpha_top, _mm256_add_epi8(folded, to_alpha));
      const __m256i digit = _mm256_cmpgt_epi8(digit_top, _mm256_add_epi8(v, to_digit));
      __m256i fits = rank_lookup(lo[0], hi[0], folded);
      for (int place = 1; place < 3; ++place) {
        const __m256i next =
            _mm256_or_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + place)), case_bit);
        fits = _mm256_and_si256(fits, rank_lookup(lo[place], hi[place], next));
      }
      const auto alnum_bits = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(alpha, digit)));
      const auto fit_bits = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(fits, zero)));
      a |= static_cast<std::uint64_t>(alnum_bits) << (32 * half);
      m |= static_cast<std::uint64_t>(fit_bits) << (32 * half);
    }
    alnum[b] = a;
    may_start[b] = m;
  }
}
#endif

// Calls `on_run(start, length)` for each maximal run of ASCII letters and
// digits in `s` that may equal a term of `starts`, in order (every run
// where the processor lacks the instructions of the lookup). The runs are
// found 64 bytes at a time from bit masks, most of them never looked at.
template <class F>
void for_each_candidate_run(const std::string& s, const TermStarts& starts, F&& on_run) {
  constexpr std::size_t kChunk = 64;  // blocks whose masks are made at once
  std::uint64_t alnum[kChunk], may_start[kChunk];
  const char* const base = s.data();
  const std::size_t size = s.size();
  for (std::size_t b = 0; b < size;) {
    std::size_t blocks = 0;
#if defined(TAVRIN_RANK_AVX2)
    // The lookups read two bytes past their blocks: the string's own
    // terminating null and the bytes before it.
    if (tavrin_platform::cpu::has_avx2() && size - b > 64) {
      blocks = std::min(kChunk, (size - b - 1) / 64);
      term_start_masks(base + b, blocks, starts, alnum, may_start);
    }
#endif
    if (blocks == 0) {
      alnum[0] = alnum_mask(base + b, std::min<std::size_t>(64, size - b));
      may_start[0] = ~std::uint64_t{0};
      blocks = 1;
    }
    for (std::size_t k = 0; k < blocks; ++k, b += 64) {
      const std::uint64_t m = alnum[k];
      const std::uint64_t carry_in = b > 0 && kAlnum[static_cast<unsigned char>(base[b - 1])] ? 1 : 0;
      std::uint64_t first = m & ~((m << 1) | carry_in) & may_start[k];
      while (first) {
        const auto at = static_cast<std::size_t>(__builtin_ctzll(first));
        first &= first - 1;
        // A short block's bits past its end are clear.
        const std::uint64_t after = ~m >> at;
        std::size_t end = b + at;
        if (after) {
          end += static_cast<std::size_t>(__builtin_ctzll(after));
        } else {
          end = b + 64;
          while (end < size && kAlnum[static_cast<unsigned char>(base[end])]) ++end;
        }
        on_run(base + b + at, end - (b + at));
      }
    }
  }
}

// term_frequency on texts already lower-cased the same way.
std::size_t count_words(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return 0;
  std::size_t n = 0;
  for (std::size_t p = text.find(term); p != std::string_view::npos; p = text.find(term, p)) {
    const std::size_t end = p + term.size();
    if ((p == 0 || !alnum(text[p - 1])) && (end == text.size() || !alnum(text[end]))) {
      ++n;
      p = end;
    } else {
      ++p;
    }
  }
  return n;
}

bool name_separator(char c) { return !alnum(c) && c != '-' && c != '_'; }

// Whether the lower-cased query holds the lower-cased field between
// separators.
bool names(std::string_view query, std::string_view field) {
  if (field.empty() || field.size() > query.size()) return false;
  for (std::size_t p = query.find(field); p != std::string_view::npos; p = query.find(field, p + 1)) {
    const std::size_t end = p + field.size();
    if ((p == 0 || name_separator(query[p - 1])) && (end == query.size() || name_separator(query[end]))) return true;
  }
  return false;
}

struct Ranked {
  CatalogEntry tool;
  std::string key;  // the dynamic name lower-cased
  bool named = false;
  double score = 0;
  std::size_t strong_terms = 0;
};

}  // namespace

std::vector<std::string> query_terms(std::string_view query) {
  std::vector<std::string> terms;
  for (std::size_t i = 0; i < query.size();) {
    if (!alnum(query[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < query.size() && alnum(query[j])) ++j;
    std::string term = text::ascii_lower(query.substr(i, j - i));
    if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
    i = j;
  }
  return terms;
}

std::size_t term_frequency(std::string_view text, std::string_view term) {
  if (term.empty() || term.size() > text.size()) return 0;
  return count_words(text::ascii_lower(text), text::ascii_lower(term));
}

std::vector<CatalogEntry> rank_tools(std::string_view query, const std::vector<CatalogEntry>& tools, bool restricted) {
  const std::size_t n = tools.size();
  if (n == 0) return {};
  const auto terms = query_terms(query);
  const std::string q = text::ascii_lower(query);
  const std::size_t t = terms.size();

  // A term is a run of letters and digits, so its whole-word occurrences in
  // a field are exactly the field's maximal runs equal to it: one walk over
  // each field counts every term at once. Most runs are passed over by
  // their first three bytes; the others are compared only with the terms
  // of their first letter and length, ASCII case folded. Only the
  // identifying fields are lower-cased, once, for the named test and the
  // tie key.
  std::array<std::vector<std::uint32_t>, 256> by_first;
  std::array<std::uint64_t, 256> lengths{};  // bit `len` (len < 64), bit 0 for longer terms
  TermStarts starts;
  for (std::size_t k = 0; k < t; ++k) {
    starts.add(k, terms[k]);
    const auto first = static_cast<unsigned char>(terms[k][0]);
    by_first[first].push_back(static_cast<std::uint32_t>(k));
    lengths[first] |= std::uint64_t{1} << (terms[k].size() < 64 ? terms[k].size() : 0);
  }
  struct Counts {
    std::size_t strong = 0;
    std::size_t weak = 0;
  };
  std::vector<Counts> counts(n * t);
  std::vector<std::size_t> df(t, 0);
  std::vector<std::string> keys(n);
  std::vector<char> named(n, 0);
  std::string lower;  // one buffer for the identifying fields
  for (std::size_t i = 0; i < n; ++i) {
    const CatalogTool& tool = *tools[i];
    const std::array<const std::string*, kFields> fields = {&tool.plugin_id,   &tool.plugin_name, &tool.mcp_name,
                                                            &tool.dynamic_name, &tool.description, &tool.schema_text,
                                                            &tool.instructions};
    Counts* row = t ? &counts[i * t] : nullptr;
    bool is_named = false;
    for (std::size_t f = 0; f < kFields; ++f) {
      if (f == 0 || f == 2 || f == 3) {
        lower_into(*fields[f], lower);
        is_named = is_named || names(q, lower);
        if (f == 3) keys[i] = lower;
      }
      if (t == 0) continue;
      const bool strong = f < kStrongFields;
      for_each_candidate_run(*fields[f], starts, [&](const char* run, std::size_t len) {
        const auto first = static_cast<unsigned char>(kLower[static_cast<unsigned char>(*run)]);
        if (!((lengths[first] >> (len < 64 ? len : 0)) & 1)) return;
        for (const std::uint32_t k : by_first[first]) {
          if (terms[k].size() == len && folded_equal(run, terms[k].data(), len)) {
            ++(strong ? row[k].strong : row[k].weak);
            break;
          }
        }
      });
    }
    named[i] = is_named;
    for (std::size_t k = 0; k < t; ++k) {
      if (row[k].strong > 0 || row[k].weak > 0) ++df[k];
    }
  }
  std::vector<double> idf(t);
  const double total = static_cast<double>(n);
  for (std::size_t k = 0; k < t; ++k) {
    const double d = static_cast<double>(df[k]);
    idf[k] = std::log((total - d + 0.5) / (d + 0.5) + 1.0);
  }

  std::vector<Ranked> kept;
  for (std::size_t i = 0; i < n; ++i) {
    double score = 0;
    std::size_t strong_terms = 0;
    std::size_t qualified = 0;
    for (std::size_t k = 0; k < t; ++k) {
      const Counts& c = counts[i * t + k];
      if (c.strong > 0) ++strong_terms;
      if (c.weak > 0 && (restricted || (terms[k].size() >= kQualifyingTermBytes && df[k] < n))) ++qualified;
      if (c.strong > 0 || c.weak > 0) {
        score += (3.0 * static_cast<double>(c.strong) + static_cast<double>(c.weak)) * idf[k];
      }
    }
    const bool keep = named[i] || (strong_terms >= 1 && t == 1) || strong_terms + qualified >= 2;
    if (keep) kept.push_back(Ranked{tools[i], std::move(keys[i]), named[i] != 0, score, strong_terms});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Ranked& a, const Ranked& b) {
    if (a.named != b.named) return a.named;
    if (a.score != b.score) return a.score > b.score;
    if (a.strong_terms != b.strong_terms) return a.strong_terms > b.strong_terms;
    return a.key < b.key;
  });
  std::vector<CatalogEntry> out;
  out.reserve(kept.size());
  for (auto& r : kept) out.push_back(std::move(r.tool));
  return out;
}

}  // namespace tavrin::plugins::mcp
