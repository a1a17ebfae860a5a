// Tests of eight bytes at once on a 64-bit word, in plain integer
// arithmetic, for the scans that pass over long runs of ordinary text.
#pragma once

#include <cstdint>
#include <cstring>

namespace tavrin_platform::byte_words {

// Eight bytes from `p` as one word, for the tests below that look at eight
// bytes at once.
inline std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

constexpr std::uint64_t kEveryByte = 0x0101010101010101ull;

// Whether every byte of `w` is below 0x80.
constexpr bool word_is_ascii(std::uint64_t w) { return (w & (kEveryByte << 7)) == 0; }

// Whether some byte of `w` is `c` (a byte equal to it becomes zero, and
// only a zero byte borrows into its own top bit first).
constexpr bool word_holds(std::uint64_t w, unsigned char c) {
  const std::uint64_t x = w ^ (kEveryByte * c);
  return ((x - kEveryByte) & ~x & (kEveryByte << 7)) != 0;
}

}  // namespace tavrin_platform::byte_words
