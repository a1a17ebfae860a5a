// The fast search against the plain one, over generated trees: both must
// give the same answer, byte for byte, details included.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/grep.hpp"
#include "support/temp_dir.hpp"
#include "tool_call.hpp"

using namespace tavrin_agent::tools;
using tavrin_platform::Json;

namespace {

// Pieces of file text: words, letters that fold across scripts, ill-formed
// and replacement bytes, every kind of line end, a byte order mark.
const std::vector<std::string> kPieces = {
    "foo",  "Foo",     "FOO",        "bar",    "baz42",  "needle", "NEEDLE", "star",   "\xC5\xBFtar", "\xE2\x84\xAA" "elvin",
    "kelvin", "\xC4\xB0x", "\xC3\xA9t\xC3\xA9", "\xEF\xBF\xBD", "\xFF", "\xC3", "\xE2\x82", "\r\n", "\r", "\n",
    "\n",   "\n",      " ",          " ",      "\t",     ".",      "(",      "x*y",    "\\",    "\xEF\xBB\xBF", "_",     "Ab_CD1", "Foo_BAR", "a_b\n"};

const std::vector<std::string> kPatterns = {
    "foo",     "Foo",        "needle",    "baz42",   "o\\b",       "ba[rz]",       "f.o",      "^$",
    "^foo",    "bar$",       "\\bbaz4",   "(?i)foo", "(?i)star",   "(?i)kelvin",   "\\x{FFFD}", "nee.le",
    "star|ba", "foo.*bar",   "(needle)+", "x*y",     "\xC3\xA9t",  "\xEF\xBF\xBD", ".",        "e\\s+b",
    "\\A.",    "(?m)foo$",   "(?s).",     "[^a-z]",  "ne(ed|xx)le", "elvin",       "FOO|bar",  "\\Qx*y\\E",
    "\\x{212A}elvin", "[\\x{212A}q]elvin", "\\x{130}x", "\xC4\xB0x", "[\\x{2000}-\\x{2200}]elvin", "(?i:s)tar",
    "[A-Z][a-z]+_[A-Z]+[0-9]", "_", "o_B", "(?i)foo_bar", "b_\\n", "^_|_$", "\\A_", "(?m)^a_b$"};

std::string generate_text(std::mt19937& rng) {
  std::string out;
  if (rng() % 6 == 0) out += "\xEF\xBB\xBF";
  const std::size_t pieces = rng() % 60;
  for (std::size_t i = 0; i < pieces; ++i) out += kPieces[rng() % kPieces.size()];
  switch (rng() % 8) {
    case 0: out += std::string(600, 'a') + "needle"; break;  // a line past the printed limit
    case 1: out.insert(0, std::string(9000, 'b') + "\n"); out.push_back('\0'); break;  // a zero byte past the sniff
    case 2: out.insert(out.size() / 2, std::string(1, '\0')); break;                    // binary
    case 3: out = "needle foo\r\n" + std::string(8200, 'c') + "\r\nlast foo needle"; break;
    case 4:  // candidate lines dense enough to hand the rest to one scan
      for (int i = 0; i < 80; ++i) out += i % 9 == 0 ? "Ab_CD1 foo\n" : "x_y\n";
      break;
    default: break;
  }
  return out;
}

// Both strategies over one tree: the same text and the same details.
void expect_same_answers(const std::filesystem::path& root, const Json& args) {
  const grep::GrepTool fast(root, grep::Strategy::fast), plain(root, grep::Strategy::plain);
  auto a = tavrin_test::call_tool(fast, args);
  auto b = tavrin_test::call_tool(plain, args);
  SCOPED_TRACE(args.dump());
  ASSERT_EQ(tavrin_test::outcome_text(a), tavrin_test::outcome_text(b));
  if (a.ok()) {
    ASSERT_EQ(a.value().details, b.value().details);
  }
}

TEST(GrepEquivalence, FastSearchAnswersAsThePlainOne) {
  std::mt19937 rng(20261215);
  for (int round = 0; round < 60; ++round) {
    tavrin_test::TempDir dir;
    const std::size_t files = 1 + rng() % 6;
    for (std::size_t f = 0; f < files; ++f) {
      const char* sub = rng() % 2 ? "src/" : "";
      dir.write(fmt::format("{}f{}.{}", sub, f, rng() % 3 ? "txt" : "md"), generate_text(rng));
    }
    for (int q = 0; q < 12; ++q) {
      Json args{{"pattern", kPatterns[rng() % kPatterns.size()]}};
      if (rng() % 3 == 0) args["literal"] = true;
      if (rng() % 4 == 0) args["ignoreCase"] = true;
      if (rng() % 2 == 0) args["context"] = rng() % 3;
      if (rng() % 3 == 0) args["limit"] = 1 + rng() % 4;
      if (rng() % 5 == 0) args["glob"] = "*.txt";
      if (rng() % 6 == 0) args["path"] = (dir / "f0.txt").string();
      ASSERT_NO_FATAL_FAILURE(expect_same_answers(dir.path(), args));
    }
  }
}

// Files larger than what the fast search holds of a file at once, so that
// it reads them in several parts: runs of the same pieces, with lines far
// past the part's size in some of them.
TEST(GrepEquivalence, FastSearchOfLargeFilesAnswersAsThePlainOne) {
  std::mt19937 rng(20270117);
  for (int round = 0; round < 6; ++round) {
    tavrin_test::TempDir dir;
    const std::size_t files = 1 + rng() % 2;
    for (std::size_t f = 0; f < files; ++f) {
      std::string text;
      const std::size_t size = 300000 + rng() % 500000;
      while (text.size() < size) {
        if (rng() % 4000 == 0) text += std::string(270000 + rng() % 10000, 'w');
        text += kPieces[rng() % kPieces.size()];
      }
      dir.write(fmt::format("f{}.txt", f), text);
    }
    for (int q = 0; q < 10; ++q) {
      Json args{{"pattern", kPatterns[rng() % kPatterns.size()]}, {"limit", 1 + rng() % 400}};
      if (rng() % 3 == 0) args["literal"] = true;
      if (rng() % 4 == 0) args["ignoreCase"] = true;
      if (rng() % 4 == 0) args["context"] = rng() % 2;
      ASSERT_NO_FATAL_FAILURE(expect_same_answers(dir.path(), args));
    }
  }
}

}  // namespace
