// ${NAME} filling and skill slugs.
#include "cli/plugin_store/fill.hpp"

#include <gtest/gtest.h>

namespace tavrin::plugins {
namespace {

// Filling makes one pass and does not look inside a value: REF holds "${B}" and comes out as that
// text, not as 2. Names match exactly, so "${ A }" finds the key with spaces. In "${A${B}}" the
// inner reference is left alone too.
TEST(Fill, ReplacesKnownReferencesOnly) {
  const Values v = {{"TOKEN", "t0k"}, {"A", "1"}, {"B", "2"}, {" A ", "spaced"}, {"REF", "${B}"}, {"E", ""}};
  struct Case {
    const char* text;
    const char* out;
  };
  const Case cases[] = {
      {"Bearer ${TOKEN}", "Bearer t0k"},
      {"Bearer ${NOPE}", "Bearer ${NOPE}"},
      {"${A}${B}", "12"},
      {"${A}${C}", "1${C}"},
      {"$A", "$A"},
      {"${", "${"},
      {"${A", "${A"},
      {"x${A}y${", "x1y${"},
      {"${ A }", "spaced"},
      {"${A${B}}", "${A${B}}"},
      {"${REF}", "${B}"},
      {"${}", "${}"},
      {"${E}!", "!"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fill(c.text, v), c.out) << c.text;
  EXPECT_EQ(fill("${A}", {}), "${A}");
}

// Stricter than fill: one closed reference with a missing or blank value makes the whole result
// none. Blankness ignores spaces and tabs, yet the value goes in untrimmed, so " abc " leaves two
// spaces after Bearer. An unclosed "${X" counts as plain text.
TEST(FillIfSet, GivesNoneWhenAReferenceHasNoValue) {
  struct Case {
    const char* text;
    Values values;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"Bearer ${TOKEN}", {}, std::nullopt},
      {"Bearer ${TOKEN}", {{"TOKEN", ""}}, std::nullopt},
      {"Bearer ${TOKEN}", {{"TOKEN", "  \t"}}, std::nullopt},
      {"Bearer ${TOKEN}", {{"TOKEN", "abc"}}, "Bearer abc"},
      {"Bearer ${TOKEN}", {{"TOKEN", " abc "}}, "Bearer  abc "},
      {"plain", {}, "plain"},
      {"open ${X", {}, "open ${X"},
      {"${A} ${B}", {{"A", "1"}}, std::nullopt},
      {"${A} ${B", {{"A", "1"}}, "1 ${B"},
  };
  for (const auto& c : cases) EXPECT_EQ(fill_if_set(c.text, c.values), c.out) << c.text;
}

TEST(Slug, KeepsAsciiLettersAndDigits) {
  struct Case {
    const char* name;
    const char* slug;
  };
  // The fourth literal is split before "code" because a hex escape swallows the hex digits after
  // it, and c is one. Bytes outside ASCII act as separators, so a name made only of them gives an
  // empty slug.
  const Case cases[] = {
      {"Code Review", "code-review"},
      {"  Release notes: 2.0 ", "release-notes-2-0"},
      {"--A--", "a"},
      {"\xC3\x9Cn\xC3\xAF" "code", "n-code"},                  // Ünïcode
      {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82", ""},  // Привет
      {"a__b", "a-b"},
      {"", ""},
      {"\xE2\x80\x83x\xE2\x80\x83", "x"},  // em spaces trimmed
      {"../etc/passwd", "etc-passwd"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.name), c.slug) << c.name;
}

}  // namespace
}  // namespace tavrin::plugins
