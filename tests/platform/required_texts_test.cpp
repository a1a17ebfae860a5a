/*
 * Builds RE2 expressions from a table of patterns and options and checks what folded_words reads
 * back from each: the lowered words, or nullopt when the expression has to do the search itself.
 */
#include "platform/required_texts.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using FoldedWordList = std::optional<std::vector<std::string>>;

// Only the exact form of a search by words gives its words; anything the
// words alone would answer differently is left to the expression.
TEST(FoldedWords, OnlyTheFormOfASearchByWords) {
  // The three sets each change one option from the RE2 defaults, so the nullopt for "(?i)(tea)"
  // under longest or latin1 comes from that option alone. Under caseless, "(tea)" ignores case
  // too, yet only the inline (?i) form gives words.
  RE2::Options longest;
  longest.set_longest_match(true);
  RE2::Options latin1;
  latin1.set_encoding(RE2::Options::EncodingLatin1);
  RE2::Options caseless;
  caseless.set_case_sensitive(false);
  struct Case {
    std::string pattern;
    RE2::Options options;
    FoldedWordList words;
  };
  const std::vector<Case> cases = {
      {"(?i)(tea)", {}, std::vector<std::string>{"tea"}},
      {"(?i)(Tea|SHIPPING)", {}, std::vector<std::string>{"tea", "shipping"}},
      {"(?i)(" + RE2::QuoteMeta("a.b") + "|" + RE2::QuoteMeta("x|y") + "|" + RE2::QuoteMeta("(c)") + ")", {},
       std::vector<std::string>{"a.b", "x|y", "(c)"}},
      {"(?i)(tea)", longest, std::nullopt},
      {"(?i)(tea)", latin1, std::nullopt},
      {"(tea)", caseless, std::nullopt},
      {"(tea)", {}, std::nullopt},
      {"tea", {}, std::nullopt},
      {"(?i)tea", {}, std::nullopt},
      {"(?i)(tea)x", {}, std::nullopt},
      {"(?i)(a)(b)", {}, std::nullopt},
      {"(?i)(t.a)", {}, std::nullopt},
      {"(?i)(\\btea)", {}, std::nullopt},
      {"(?i)(\\x41)", {}, std::nullopt},
      {"(?i)(tea|)", {}, std::nullopt},
      {"(?i)()", {}, std::nullopt},
      {"(?i)(" + RE2::QuoteMeta("caf\xC3\xA9") + ")", {}, std::nullopt},
      {"(?i)(" + RE2::QuoteMeta("a b") + ")", {}, std::nullopt},
      {"(?i)(" + RE2::QuoteMeta(std::string("a\0b", 3)) + ")", {}, std::nullopt},
      {"(?i)(tea\\)", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The last pattern escapes its closing parenthesis, so its group stays open and RE2 can't
    // compile it; with logging off the expected failure prints nothing.
    RE2::Options options = c.options;
    options.set_log_errors(false);
    const RE2 re(c.pattern, options);
    EXPECT_EQ(tavrin_platform::folded_words(re), c.words) << c.pattern;
  }
}

}  // namespace
