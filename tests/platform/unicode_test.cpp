#include "platform/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text.hpp"

namespace u = tavrin_platform::unicode;

TEST(Unicode, LossyDecodingUsesMaximalSubparts) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", "abc"},
      {"a\xff" "b", "a" + r + "b"},
      {"\xe2\x82", r},                      // truncated three-byte sequence: one replacement
      {"\xe2\x82\xac", "\xe2\x82\xac"},     // euro sign
      {"\xed\xa0\x80", r + r + r},          // encoded surrogate: each byte on its own
      {"\xf0\x9f\x98", r},                  // truncated four-byte sequence
      {"\xc0\xaf", r + r},                  // overlong
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(u::lossy_utf8(c.in), c.out) << c.in;
  EXPECT_TRUE(u::is_valid_utf8("h\xc3\xa9"));
  EXPECT_FALSE(u::is_valid_utf8("h\xc3"));
}

// Each sequence, valid or not, at every offset in ASCII runs around the
// blocks of sixteen and of 32 bytes the check skips, against lossy_utf8's
// reading of it.
TEST(Unicode, ValidUtf8AtEveryOffset) {
  const std::vector<std::string> sequences = {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xe2\x82",
                                              "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80", "\x80", "\xff"};
  for (const auto& seq : sequences) {
    const bool valid = u::lossy_utf8(seq) == seq;
    for (std::size_t before = 0; before < 72; ++before) {
      for (const std::size_t after : {0, 1, 15, 16, 17, 31, 32, 33}) {
        const std::string text = std::string(before, 'a') + seq + std::string(after, 'b');
        EXPECT_EQ(u::is_valid_utf8(text), valid) << before << " " << after;
        EXPECT_EQ(u::is_valid_utf8(text + "\xc2\xb7" + text), valid) << before << " " << after;
      }
    }
  }
}

// Each sequence amid two-byte characters, at every place against the
// blocks of sixteen and of 32 bytes, which are skipped whole when they hold
// two-byte characters only, against lossy_utf8's reading of it.
TEST(Unicode, ValidUtf8AmidTwoByteCharacters) {
  const std::vector<std::string> sequences = {
      "", "a", "\xc2\xb7", "\xdf\xbf", "\xc2\x80", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xc3", "\xa9",
      "\xc3\xa9\xa9", "\xc3\xc3\xa9", "\xc1\xbf", "\xc0\x80", "\xc3\xc0", "\xc3\x7f", "\xe2\x82", "\xed\xa0\x80",
      "\xf8\x88\x80\x80\x80", "\xff"};
  auto repeated = [](std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  for (const auto& seq : sequences) {
    const bool valid = u::lossy_utf8(seq) == seq;
    for (std::size_t odd = 0; odd < 2; ++odd) {
      for (std::size_t before = 0; before < 40; ++before) {
        for (const std::size_t after : {0, 1, 7, 8, 9, 16, 17, 32}) {
          const std::string text =
              std::string(odd, 'a') + repeated("\xc3\xa9", before) + seq + repeated("\xc2\xb7", after);
          EXPECT_EQ(u::is_valid_utf8(text), valid) << odd << " " << before << " " << after;
        }
      }
    }
  }
}

// The characters that fold onto ASCII letters, and neighbours of theirs
// that do not, at every place amid ASCII and amid two-byte characters
// (whose blocks the check skips whole): the one pass tells what
// text::folds_into_ascii tells of valid text, and invalid text stays
// invalid.
TEST(Unicode, ValidUtf8TellsCharactersThatFoldOntoAscii) {
  const std::vector<std::string> sequences = {"\xc4\xb0", "\xc4\xb1", "\xc5\xbf", "\xe2\x84\xaa", "\xc4\xa0",
                                              "\xc5\xbe", "\xe2\x84\xab", "\xc3\xa9", "\xc4",     "\xc5\x7f"};
  for (const auto& seq : sequences) {
    for (const std::string& filler : {std::string("a"), std::string("\xc2\xb7")}) {
      for (std::size_t before = 0; before < 40; ++before) {
        for (const std::size_t after : {0, 1, 8, 16, 17, 32, 33}) {
          std::string text;
          for (std::size_t i = 0; i < before; ++i) text += filler;
          text += seq;
          for (std::size_t i = 0; i < after; ++i) text += filler;
          bool folds = true;
          const bool valid = u::lossy_utf8(text) == text;
          EXPECT_EQ(u::is_valid_utf8(text, folds), valid) << before << " " << after;
          if (valid) EXPECT_EQ(folds, tavrin_platform::text::folds_into_ascii(text)) << before << " " << after;
        }
      }
    }
  }
}

TEST(Unicode, TrimCountCutLower) {
  EXPECT_EQ(u::trim("\xe3\x80\x80 \t x y\n\xc2\xa0"), "x y");  // ideographic space, no-break space
  EXPECT_EQ(u::trim("   "), "");
  EXPECT_EQ(u::trim_start("  a "), "a ");
  EXPECT_EQ(u::trim_end("  a \xe2\x80\xa8"), "  a");
  EXPECT_EQ(u::count_chars("h\xc3\xa9llo\xf0\x9f\x98\x80"), 6u);
  EXPECT_EQ(u::take_chars("h\xc3\xa9llo", 2), "h\xc3\xa9");
  EXPECT_EQ(u::take_chars("ab", 5), "ab");
  EXPECT_EQ(u::to_lower("\xc3\x89T\xc3\x89 \xce\xa3\xce\x91\xce\xa3"), "\xc3\xa9t\xc3\xa9 \xcf\x83\xce\xb1\xcf\x82");
  EXPECT_TRUE(u::is_alphanumeric(U'\u00e9'));
  EXPECT_TRUE(u::is_alphanumeric(U'\u00bd'));  // vulgar fraction one half: a number
  EXPECT_FALSE(u::is_alphanumeric(U'-'));
}

TEST(Unicode, DisplayWidth) {
  struct Case {
    std::string text;
    std::size_t width;
  };
  const std::vector<Case> cases = {
      {"opencode-go", 11},
      {"", 0},
      {"e\xcc\x81", 1},                   // e and a combining acute accent
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},    // two wide ideographs
      {"\xef\xbc\xa1", 2},                // full-width A
      {"a\xe2\x80\x8b" "b", 2},           // a zero-width space between
      {"\xf0\x9f\x98\x80", 2},            // an emoji
      {"x\xff", 2},                       // an invalid byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(u::display_width(c.text), c.width) << c.text;
}
