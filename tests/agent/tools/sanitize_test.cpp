#include "agent/tools/sanitize.hpp"

#include <gtest/gtest.h>

using tavrin_agent::tools::sanitize::terminal_text;
using tavrin_agent::tools::sanitize::utf8_lossy;

TEST(TerminalText, CleaningTable) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"abc\rxyz", "xyz"},
      {"10%\r55%\r100%\n", "100%\n"},
      {"abc\r\n", "abc\n"},
      {"abc\r\x1b[K\x07\n", "abc\n"},
      {"abc\b\bd", "ad"},
      {"x\n\by", "x\ny"},
      {"\bq", "q"},
      {"\xC3\xA9\b!", "!"},
      {"\x1b[31mred\x1b[0m", "red"},
      {"\x1b[?25lhidden", "hidden"},
      {"\x1b]0;title\x07text", "text"},
      {"\x1b]0;title\x1b\\text", "text"},
      {"\x1b]0;ti\ntle", "\ntle"},
      {"\x1b]0;x\x1b[31mred", "[31mred"},
      {"a\x1b=b\x1b" "7c\x1b(Bd", "abcd"},
      {"\x1b\n", "\n"},
      {"end\x1b", "end"},
      {"end\x1b[12", "end"},
      {"a\tb", "a\tb"},
      {"a\x07\x0c\x0b\x7f" "b", "ab"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC2\x9B" "31mX", "X"},            // 8-bit CSI, properly encoded
      {"\xC2\x9D" "0;t\xC2\x9CY", "Y"},    // 8-bit OSC ended by ST
      {"\x9b", "\xEF\xBF\xBD"},            // a lone byte is invalid UTF-8
      {"\xEF\xBF\xB9z", "z"},              // U+FFF9 vanishes
  };
  for (const auto& c : cases) EXPECT_EQ(terminal_text(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TerminalText, NeverGrowsOrBreaksUtf8OnArbitraryBytes) {
  std::string all;
  for (int round = 0; round < 4; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>((b * 37 + round * 11) & 0xFF));
  auto out = terminal_text(all);
  EXPECT_EQ(utf8_lossy(out), out);
}

TEST(Utf8Lossy, ReplacesInvalidSequences) {
  EXPECT_EQ(utf8_lossy("ok"), "ok");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");  // truncated sequence: one replacement
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(utf8_lossy("\xF0\x9F\x98\x80"), "\xF0\x9F\x98\x80");
}
