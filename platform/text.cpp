#include "platform/text.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/byte_words.hpp"

namespace tavrin_platform::text {

namespace {

bool equal_folded(const char* at, std::string_view needle) {
  for (std::size_t i = 0; i < needle.size(); ++i) {
    if (ascii_lower(at[i]) != needle[i]) return false;
  }
  return true;
}

// Places are looked at in blocks of this many: a flag for each place of a
// block in a loop of its own, which the compiler runs over many places at
// once, and a block without a flag passed at once.
constexpr std::size_t kSearchBlock = 32;

bool any_flag(const unsigned char (&flags)[kSearchBlock]) {
  std::uint64_t words[kSearchBlock / 8];
  std::memcpy(words, flags, kSearchBlock);
  std::uint64_t any = 0;
  for (const std::uint64_t w : words) any |= w;
  return any != 0;
}

// The first place from `from` on where `needle` occurs by `same(place)`,
// which holds only where the place's first and last bytes equal the
// needle's once `bits` are set in all four: every place is a candidate
// there, and only a candidate is asked.
template <class Same>
std::size_t find_candidate(std::string_view hay, std::string_view needle, std::size_t from, unsigned char bits,
                           Same same) {
  const std::size_t m = needle.size();
  if (from > hay.size()) return std::string_view::npos;
  if (m == 0) return from;
  if (m > hay.size() - from) return std::string_view::npos;
  const std::size_t places = hay.size() - m + 1;
  const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
  const auto first = static_cast<unsigned char>(needle[0] | bits);
  const auto last = static_cast<unsigned char>(needle[m - 1] | bits);
  std::size_t i = from;
  for (; i + kSearchBlock <= places; i += kSearchBlock) {
    unsigned char flags[kSearchBlock];
    for (std::size_t k = 0; k < kSearchBlock; ++k) {
      flags[k] = static_cast<unsigned char>(((h[i + k] | bits) == first) & ((h[i + k + m - 1] | bits) == last));
    }
    // The flags eight at a time, each set one (a 1 byte) found by the
    // word's lowest set bit.
    for (std::size_t at = 0; at < kSearchBlock; at += 8) {
      for (std::uint64_t w = byte_words::word_at(reinterpret_cast<const char*>(flags) + at); w != 0; w &= w - 1) {
        const std::size_t k = at + static_cast<std::size_t>(std::countr_zero(w)) / 8;
        if (same(i + k)) return i + k;
      }
    }
  }
  for (; i < places; ++i) {
    if ((h[i] | bits) == first && same(i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

bool contains_ascii_folded(std::string_view hay, std::string_view needle) {
  return find_ascii_folded(hay, needle) != std::string_view::npos;
}

// A candidate's first and last bytes agree once 0x20 is set: exact for
// letters, a superset for other bytes.
std::size_t find_ascii_folded(std::string_view hay, std::string_view needle, std::size_t from) {
  if (needle.size() == 1 && !(needle[0] >= 'a' && needle[0] <= 'z') && from < hay.size()) {
    // One byte that no case folds onto: the C library's scan.
    const void* at = std::memchr(hay.data() + from, needle[0], hay.size() - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - hay.data()) : std::string_view::npos;
  }
  return find_candidate(hay, needle, from, 0x20,
                        [&](std::size_t at) { return equal_folded(hay.data() + at, needle); });
}

bool folds_into_ascii(std::string_view bytes) {
  static constexpr std::string_view kSequences[] = {"\xC4\xB0", "\xC4\xB1", "\xC5\xBF", "\xE2\x84\xAA"};
  // Past the blocks holding none of their lead bytes, in one pass: most
  // texts hold none at all.
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + kSearchBlock <= bytes.size(); i += kSearchBlock) {
    unsigned char flags[kSearchBlock];
    for (std::size_t k = 0; k < kSearchBlock; ++k) {
      flags[k] = static_cast<unsigned char>((b[i + k] == 0xC4) | (b[i + k] == 0xC5) | (b[i + k] == 0xE2));
    }
    if (any_flag(flags)) break;
  }
  const auto rest = bytes.substr(i);
  for (const std::string_view seq : kSequences) {
    if (find_bytes(rest, seq) != std::string_view::npos) return true;
  }
  return false;
}

// As above, without folding.
std::size_t find_bytes(std::string_view hay, std::string_view needle, std::size_t from) {
  return find_candidate(hay, needle, from, 0,
                        [&](std::size_t at) { return std::memcmp(hay.data() + at, needle.data(), needle.size()) == 0; });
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
