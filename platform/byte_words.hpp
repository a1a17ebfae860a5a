// Tests of eight bytes at once on a 64-bit word, in plain integer
// arithmetic, for the scans that pass over long runs of ordinary text.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

namespace tavrin_platform::byte_words {

// Eight bytes from `p` as one word, for the tests below that look at eight
// bytes at once: the byte at p + k in bits 8k to 8k + 7, whatever the
// machine's byte order.
inline std::uint64_t word_at(const char* p) {
  std::uint64_t w;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&w, p, sizeof w);
  } else {
    w = 0;
    for (int k = 0; k < 8; ++k) w |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  }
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

// The top bit of each byte of `w` that is `c`, and no other bit.
constexpr std::uint64_t bytes_equal(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t low = kEveryByte * 0x7F;
  const std::uint64_t x = w ^ (kEveryByte * c);
  // A byte's low seven bits plus 0x7F reach its top bit unless all are
  // zero, and never carry beyond it.
  return ~(((x & low) + low) | x) & (kEveryByte << 7);
}

}  // namespace tavrin_platform::byte_words
