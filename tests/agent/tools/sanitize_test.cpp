#include "agent/tools/sanitize.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "terminal_text_reference.hpp"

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
      {"\x1b[1 qz", "z"},                  // CSI with an intermediate
      {"\x1bP1$r\x1b\\ok", "ok"},          // DCS ended by ESC backslash
      {"\x1b_app\x07z", "z"},              // APC ended by BEL
      {"\x1b^pm\xC2\x9Cz", "z"},           // PM ended by an encoded ST
      {"\x1b(\n", "\n"},                   // a line feed ends a sequence and stays
      {"x\x1b[31\xC3\xA9", "x\xC3\xA9"},    // a character that is no final ends CSI and stays
      {"\x1b\xC3\xA9", "\xC3\xA9"},
      {"a\r\bb", "b"},
      {"abc\r\r\ndef", "abc\ndef"},
      {"\xE6\x9D\xB1\b", ""},              // backspace takes a whole character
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

// Pieces of terminal output: every kind of sequence, cut short or whole,
// C1 controls encoded and bare, ill-formed and dropped characters, line
// control, and plain runs long enough to cross any block of the scan.
const std::vector<std::string> kTerminalPieces = {
    "\x1b", "[", "]", "\x1b[", "\x1b[1;31m", "\x1b[38;5;208m", "\x1b[?2004h", "\x1b[K", "\x1b]0;title", "\x07",
    "\x1b\\", "\x1bP", "\x1b_", "\x1b^", "\x1bX", "\x1b(", "\x1b(B", "\x1b ", "\x1b=", "\x1b" "7", "\xC2\x9B",
    "\xC2\x9D", "\xC2\x9C", "\xC2\x90", "\xC2\x98", "\xC2\x85", "\xC2", "\x9C", "\x9B", "\xFF", "\xE2\x82",
    "\xE0\x9C", "\xED\xA0\x80", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xE6\x9D\xB1", "\xEF\xBF\xB9", "\xEF\xBF\xBD",
    "\r", "\n", "\r\n", "\b", "\b\b", "\t", "\x00", "\x0c", "\x7f", "\x1b\n", " ", "a", "m", "~", "@", "0;",
    "word", "0123456789abcdef", "the quick brown fox jumps over the lazy dog"};

TEST(TerminalText, AnswersAsThePlainReadingOneCharacterAtATime) {
  std::mt19937 rng(20261216);
  for (int round = 0; round < 4000; ++round) {
    std::string in;
    const std::size_t pieces = rng() % 40;
    for (std::size_t i = 0; i < pieces; ++i) in += kTerminalPieces[rng() % kTerminalPieces.size()];
    ASSERT_EQ(terminal_text(in), tavrin_test::reference_terminal_text(in)) << testing::PrintToString(in);
  }
}

// Runs of every length around the scan's 16-byte blocks, ended by each
// kind of byte that stops a run, and string bodies of the same lengths.
TEST(TerminalText, RunsEndingAtEveryOffsetOfABlock) {
  const std::string stops[] = {"",   "\n", "\r", "\b", "\x1b[0m", "\x1b]x\x07", "\xC3\xA9", "\xFF",
                               "\x7f", "\x1f", "\xC2\x9C", "\xC2\x9D", "\x1b\\"};
  for (std::size_t before = 0; before < 3; ++before) {
    for (std::size_t len = 0; len <= 50; ++len) {
      for (const auto& stop : stops) {
        const std::string run(len, 'x');
        const std::string cases[] = {
            std::string(before, 'p') + run + stop + "tail",
            "\x1b]" + run + stop + "after" + std::string(before, '\t'),
            "\x1b[" + std::string(len, ';') + stop + "after",
            "line\r" + run + stop,
        };
        for (const auto& in : cases) {
          ASSERT_EQ(terminal_text(in), tavrin_test::reference_terminal_text(in)) << testing::PrintToString(in);
        }
      }
    }
  }
}

// Many ill-formed bytes grow the text threefold; the output makes room.
TEST(TerminalText, IllFormedBytesEverywhereGrowTheText) {
  std::string in;
  for (int i = 0; i < 5000; ++i) in += i % 7 == 0 ? "ab" : "\xFF";
  EXPECT_EQ(terminal_text(in), tavrin_test::reference_terminal_text(in));
}
