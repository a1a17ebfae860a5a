/*
 * Checks the text side of the message search: splitting a query into terms, matching a text
 * against them, and cutting a snippet around the first hit. These are pure functions on strings,
 * so no store is opened. The snippet cases build numbered words, which makes the window's borders
 * readable in the expected text.
 */
#include <gtest/gtest.h>

#include "cli/local_store/search_text.hpp"

using namespace tavrin::local_store;

namespace {
std::string words(int from, int to_inclusive) {
  std::string out;
  for (int i = from; i <= to_inclusive; ++i) {
    if (i > from) out += ' ';
    out += "w" + std::to_string(i);
  }
  return out;
}
}  // namespace

TEST(SearchText, TermsAreLowerCasedAlphanumericRuns) {
  EXPECT_EQ(search_terms("Foo-bar, BAZ!"), (std::vector<std::string>{"foo", "bar", "baz"}));
  EXPECT_TRUE(search_terms("  . .. ").empty());
  EXPECT_EQ(search_terms("ÄRGER über—Straße x2 x2"),
            (std::vector<std::string>{"ärger", "über", "straße", "x2", "x2"}));
  // Digits of other scripts count as alphanumeric; symbols separate.
  EXPECT_EQ(search_terms("٣٤+ΣΑΣ"), (std::vector<std::string>{"٣٤", "σας"}));
}

TEST(SearchText, MatchesNeedEveryTermAsSubstring) {
  // With no terms nothing can fail to match, so the answer is true.
  EXPECT_TRUE(search_matches("Anything", {}));
  EXPECT_TRUE(search_matches("The Quick brown fox", {"quick", "fox"}));
  EXPECT_TRUE(search_matches("Über alles", {"über"}));
  EXPECT_FALSE(search_matches("The quick brown fox", {"quick", "cat"}));
}

TEST(SearchText, SnippetWindowAndEllipses) {
  struct Case {
    int n, hit;
    std::string expected;
  };
  // The window is 24 words and starts 8 before the hit, but not before word 0. Hit 12 gives words
  // 4 to 27; hit 8 starts at 0, so no leading ellipsis; hit 29 starts at 21 and simply ends with
  // the text.
  const std::vector<Case> cases = {
      {30, 12, "\u2026 " + words(4, 27) + " \u2026"},
      {30, 8, words(0, 23) + " \u2026"},
      {30, 9, "\u2026 " + words(1, 24) + " \u2026"},
      {10, 3, words(0, 9)},
      {30, 29, "\u2026 " + words(21, 29)},
  };
  for (const auto& c : cases) {
    std::string text = words(0, c.n - 1);
    // Mark the hit word so that only it contains the term.
    const std::string target = "w" + std::to_string(c.hit);
    std::string expected = c.expected;
    // Padding with spaces makes the search find whole words only, so "w1" is not found inside
    // "w12", and lets the first and last word match too.
    auto mark = [&](std::string& s) {
      std::string key = " " + target + " ";
      std::string padded = " " + s + " ";
      auto at = padded.find(key);
      if (at != std::string::npos) padded.replace(at + 1, target.size(), "Zed" + target);
      s = padded.substr(1, padded.size() - 2);
    };
    mark(text);
    mark(expected);
    EXPECT_EQ(search_snippet(text, {"zed"}), expected) << c.n << "/" << c.hit;
  }
  EXPECT_EQ(search_snippet("  \n\t ", {"x"}), "");
  // No word matches: the window starts at the first word.
  EXPECT_EQ(search_snippet("  alpha\u00a0 beta\n", {"zzz"}), "alpha beta");
}

