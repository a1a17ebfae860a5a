#include "platform/glob.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace tavrin_platform;

namespace {

struct Case {
  std::string pattern;
  std::string path;
  bool matches;
};

void check(const std::vector<Case>& cases, GlobSyntax syntax) {
  for (const auto& c : cases) {
    auto g = Glob::compile(c.pattern, syntax);
    EXPECT_EQ(g.matches(c.path), c.matches) << "pattern \"" << c.pattern << "\" path \"" << c.path << "\"";
  }
}

}  // namespace

TEST(Glob, StandardSyntaxMatchesByPathComponents) {
  check({
            // star and question mark stay inside one component
            {"*.ts", "a.ts", true},
            {"*.ts", "src/a.ts", false},
            {"src/*.ts", "src/a.ts", true},
            {"src/*.ts", "src/x/b.ts", false},
            {"a?c", "abc", true},
            {"a?c", "a/c", false},
            {"a?c", "aéc", true},  // one character, not one byte
            {"*", "", true},
            {"*", ".env", true},  // dots are not special
            // a double star as a whole component spans levels
            {"**/*.ts", "a.ts", true},
            {"**/*.ts", "src/x/b.ts", true},
            {"**/*.ts", "src/x/b.js", false},
            {"src/**/*.ts", "src/a.ts", true},
            {"src/**/*.ts", "src/x/y/b.ts", true},
            {"src/**/*.ts", "lib/src/a.ts", false},
            {"src/**", "src/a/b", true},
            {"src/**", "src", false},
            {"**", "a/b/c", true},
            {"**/src", "lib/src", true},
            {"**/src", "xsrc", false},
            {"a/**/b", "a/b", true},
            {"a/**/b", "a/x/y/b", true},
            {"a/**/b", "a/xb", false},
            // elsewhere "**" is a plain star
            {"a**b", "axxb", true},
            {"a**b", "ax/xb", false},
            {"**.ts", "x/a.ts", false},
            // classes
            {"[abc].txt", "b.txt", true},
            {"[abc].txt", "d.txt", false},
            {"[a-c]x", "bx", true},
            {"[!a-c]x", "dx", true},
            {"[!a-c]x", "ax", false},
            {"[^a]x", "bx", true},
            {"[]]", "]", true},
            {"[a-]", "-", true},
            {"[[:digit:]][[:alpha:]]", "1z", true},
            {"[[:digit:]]", "x", false},
            {"[!x]", "/", false},  // a class never matches "/"
            {"[é]", "é", true},
            // braces, nested too
            {"*.{ts,js}", "a.js", true},
            {"*.{ts,js}", "a.rs", false},
            {"{src,lib}/**/*.ts", "lib/x/a.ts", true},
            {"a{b,c{d,e}}f", "acef", true},
            {"a{b,c{d,e}}f", "acf", false},
            {"x{}y", "xy", true},
            {"{**/a,b}", "x/y/a", true},
            // escapes
            {"\\*.ts", "*.ts", true},
            {"\\*.ts", "a.ts", false},
            {"a\\{b,c\\}", "a{b,c}", true},
            {"[\\]]", "]", true},
            // literals and case
            {"README.md", "README.md", true},
            {"README.md", "readme.md", false},
            {"a,b}", "a,b}", true},
        },
        GlobSyntax::standard);
}

TEST(Glob, MalformedStandardPatternsAreErrors) {
  struct Bad {
    std::string pattern;
    std::string message;
  };
  auto ex = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "\u00e9";
    return s;
  };
  std::vector<Bad> bad = {
      {"[abc", "unclosed character class (missing \"]\") in pattern \"[abc\""},
      {"**/[abc", "unclosed character class (missing \"]\") in pattern \"**/[abc\""},
      {"[]", "unclosed character class (missing \"]\") in pattern \"[]\""},
      {"*.{ts,js", "unclosed alternation (missing \"}\") in pattern \"*.{ts,js\""},
      {"abc\\", "a trailing \"\\\" escapes nothing in pattern \"abc\\\""},
      {"[z-a]", "invalid range \"z-a\" in a character class in pattern \"[z-a]\""},
      {"[[:word:]]", "unknown character class \"[:word:]\" in pattern \"[[:word:]]\""},
      // A long pattern is quoted by its first 100 characters, never half of one.
      {"[" + std::string(200, 'x'),
       "unclosed character class (missing \"]\") in pattern \"[" + std::string(99, 'x') + "\"..."},
      {"*" + ex(200) + "[", "unclosed character class (missing \"]\") in pattern \"*" + ex(99) + "\"..."},
      {std::string(99, 'a') + "\\", "a trailing \"\\\" escapes nothing in pattern \"" + std::string(99, 'a') + "\\\""},
  };
  for (const auto& b : bad) {
    try {
      (void)Glob::compile(b.pattern);
      ADD_FAILURE() << "compiled: " << b.pattern;
    } catch (const GlobError& e) {
      EXPECT_EQ(e.what(), b.message);
    }
  }
}

// Each level of braces is a level of the parser's recursion: a pattern of
// a few hundred thousand "{" would overflow any thread's stack.
TEST(Glob, BraceNestingIsBounded) {
  auto nested = [](int levels) {
    std::string p;
    for (int i = 0; i < levels; ++i) p += "{a,";
    p += "b";
    for (int i = 0; i < levels; ++i) p += "}";
    return p;
  };
  EXPECT_TRUE(Glob::compile(nested(32)).matches("b"));
  EXPECT_TRUE(Glob::compile(nested(32)).matches("a"));
  for (const std::string& deep : {nested(33), std::string(300000, '{')}) {
    try {
      (void)Glob::compile(deep);
      ADD_FAILURE() << "compiled " << deep.size() << " bytes of braces";
    } catch (const GlobError& e) {
      EXPECT_TRUE(std::string_view(e.what()).starts_with("braces nested deeper than 32 levels in pattern \"{"))
          << std::string_view(e.what()).substr(0, 80);
      // Only the start of a long pattern is quoted.
      EXPECT_LT(std::string_view(e.what()).size(), 200u);
    }
  }
  // Ignore files have no braces: the same text is literal there.
  EXPECT_TRUE(Glob::compile(std::string(300000, '{'), GlobSyntax::git).matches(std::string(300000, '{')));
}

TEST(Glob, GitSyntaxFollowsWildmatch) {
  check({
            {"*.log", "a.log", true},
            {"{a,b}", "{a,b}", true},  // no braces in ignore files
            {"{a,b}", "a", false},
            {"a?c", "aéc", false},  // bytes, as git matches them
            {"a??c", "aéc", true},
            {"**/x", "a/b/x", true},
            {"foo/**", "foo/a/b", true},
            {"a/**/b", "a/b", true},
            {"[!a]", "b", true},
            // malformed patterns never match instead of failing
            {"[abc", "[abc", false},
            {"[abc", "a", false},
            {"abc\\", "abc\\", false},
            {"abc\\", "abc", false},
            {"[z-a]", "m", false},
            {"[[:word:]]", "w", false},
            {"\\#x", "#x", true},
        },
        GlobSyntax::git);
}

TEST(Glob, PathologicalPatternsStayFast) {
  std::string pattern;
  for (int i = 0; i < 30; ++i) pattern += "*a";
  pattern += "b";
  std::string path(200, 'a');
  auto g = Glob::compile(pattern);
  EXPECT_FALSE(g.matches(path));
  EXPECT_TRUE(g.matches(path + "b"));
  auto deep = Glob::compile("**/**/**/**/**/**/**/**/z");
  std::string dirs;
  for (int i = 0; i < 100; ++i) dirs += "d/";
  EXPECT_TRUE(deep.matches(dirs + "z"));
  EXPECT_FALSE(deep.matches(dirs + "y"));
}

// "**/" and a last component without "/" match exactly the paths whose
// part after some "/" (or the whole path) the component matches; checked
// over every split against the component's own glob.
TEST(Glob, LeadingDoubleStarComponentAgreesWithEverySplit) {
  const std::vector<std::string> units = {"a", "b", ".", "*", "?", "[ab]", "[!a]", "{a,b.}", "\\*", "é"};
  const std::vector<std::string> path_units = {"a", "b", ".", "/", "*", "é", "ab"};
  std::mt19937 rng(7);
  for (int round = 0; round < 400; ++round) {
    std::string tail;
    for (std::size_t n = rng() % 4; n > 0; --n) tail += units[rng() % units.size()];
    const auto whole = Glob::compile("**/" + tail);
    const auto component = Glob::compile(tail);
    for (int p = 0; p < 20; ++p) {
      std::string path;
      for (std::size_t n = rng() % 7; n > 0; --n) path += path_units[rng() % path_units.size()];
      bool expected = component.matches(path);
      for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/' && component.matches(std::string_view(path).substr(i + 1))) expected = true;
      }
      EXPECT_EQ(whole.matches(path), expected) << "**/" << tail << " on " << path;
    }
  }
}
