/*
 * Compares the text searches with std::string::find on random input from a fixed seed, so a
 * failing round can be repeated, then checks folds_into_ascii on chosen byte sequences.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

using namespace tavrin_platform::text;

namespace {

// Both searches against the plain ones, over texts long enough for the
// 32- and sixteen-place steps and their tails, needles at every offset.
TEST(TextSearch, AgreesWithPlainSearch) {
  // 0x10 and 0x30 differ only in bit 0x20, as A and a do, but must not fold into each other.
  const std::string alphabet = "aAbB0_\x10\x30\xC3\xA9z";
  std::mt19937 rng(3);
  for (int round = 0; round < 6000; ++round) {
    std::string hay, needle;
    for (std::size_t n = rng() % (round % 2 ? 70 : 140); n > 0; --n) hay += alphabet[rng() % alphabet.size()];
    for (std::size_t n = 1 + rng() % 4; n > 0; --n) needle += alphabet[rng() % alphabet.size()];
    // Runs from 0 to one past the size, where the expected answer is npos.
    const std::size_t from = rng() % (hay.size() + 2);
    EXPECT_EQ(find_bytes(hay, needle, from), from > hay.size() ? std::string::npos : hay.find(needle, from))
        << hay << " / " << needle;
    // The folded searches get a needle already in lower case; only the text is folded.
    const std::string lower = ascii_lower(needle);
    EXPECT_EQ(contains_ascii_folded(hay, lower), ascii_lower(hay).find(lower) != std::string::npos)
        << hay << " / " << lower;
    EXPECT_EQ(find_ascii_folded(hay, lower, from), from > hay.size() ? std::string::npos : ascii_lower(hay).find(lower, from))
        << hay << " / " << lower << " from " << from;
  }
  EXPECT_EQ(find_bytes("abc", ""), 0u);
  EXPECT_TRUE(contains_ascii_folded("x", ""));
}

}  // namespace

TEST(TextSearch, FoldsIntoAsciiFindsEachPartnerAtAnyOffset) {
  for (const std::string partner : {"\xC4\xB0", "\xC4\xB1", "\xC5\xBF", "\xE2\x84\xAA"}) {
    for (std::size_t at = 0; at < 40; ++at) {
      EXPECT_TRUE(folds_into_ascii(std::string(at, 'k') + partner + "s")) << at;
    }
  }
  // The first three sequences differ from a partner above only in their last byte, so matching
  // lead bytes alone would fail here.
  EXPECT_FALSE(folds_into_ascii(std::string(50, 'k') + "\xC4\xA0\xC5\xBE\xE2\x84\xAB\xC3\xA9"));
}
