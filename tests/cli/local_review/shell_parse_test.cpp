/*
 * Pins how a shell line is cut into simple commands, how a command is cut into words, and how its
 * program name is found. A substitution leaves a placeholder in the outer command, and its inner
 * commands follow in the list, outer before inner. The malformed flag marks lines that are
 * unclosed, too long, too deep or otherwise not readable. Tables hold the exact cases, and a run
 * over random lines checks what must hold for arbitrary input.
 */
#include "cli/local_review/shell_parse.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace lr = tavrin::local_review;

namespace {

// One line with its expected parse. A malformed line can still yield commands, so both parts are
// given: an unclosed "echo $(ls" gives "echo $" and "ls" with the flag set.
struct ParseRow {
  std::string line;
  std::vector<std::string> commands;
  bool malformed;
};

TEST(ShellParse, SimpleCommandsAndSubstitutions) {
  // The splitting goes by single characters: the & inside "2>&1" ends a command too, which leaves
  // "ls 2>" and "1".
  const std::vector<ParseRow> rows = {
      {"ls -la | grep foo && echo done; pwd", {"ls -la", "grep foo", "echo done", "pwd"}, false},
      {"echo $(whoami) x", {"echo __substitution_value__ x", "whoami"}, false},
      {"echo `date` x", {"echo __substitution_value__ x", "date"}, false},
      {"echo $((1 + 2))", {"echo __arithmetic_value__"}, false},
      {"echo '$(rm -rf x)'", {"echo '$(rm -rf x)'"}, false},
      {"echo \"$(ls)\"", {"echo \"__substitution_value__\"", "ls"}, false},
      {"(cd src; ls)", {"cd src", "ls"}, false},
      {"ls 2>&1", {"ls 2>", "1"}, false},
      {"a;;b||c", {"a", "b", "c"}, false},
      {"echo $(a $(b) c)", {"echo __substitution_value__", "a __substitution_value__ c", "b"}, false},
      {"echo $(ls", {"echo $", "ls"}, true},
      {"echo \"x", {"echo \"x"}, true},
      {"echo \\", {"echo \\"}, true},
      {"echo `x", {"echo `x"}, true},
      {"echo \"a`b\"", {}, true},
      // A "$((" whose inner parenthesis does not close right before the
      // outer one is a substitution that starts with a subshell.
      {"echo $((touch x) )", {"echo __substitution_value__", "touch x"}, false},
      // Arithmetic that could run or index something is not read.
      {"echo $(( $(touch x) 1 ))", {"echo __arithmetic_value__"}, true},
      {"echo $(( a[1] ))", {"echo __arithmetic_value__"}, true},
      {"", {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    const lr::ParsedShell p = lr::parsed_shell(row.line);
    EXPECT_EQ(p.malformed, row.malformed);
    // A malformed row with no commands leaves the list open and checks the flag alone. The empty
    // line is not malformed, so its empty list is compared.
    if (!row.commands.empty() || !row.malformed) {
      EXPECT_EQ(p.commands, row.commands);
    }
  }
}

TEST(ShellParse, LimitsMakeTheLineMalformed) {
  // The length limit is inclusive: exactly kMaxLineBytes bytes still parse, and one more does not.
  EXPECT_TRUE(lr::parsed_shell(std::string(lr::kMaxLineBytes + 1, 'a')).malformed);
  EXPECT_FALSE(lr::parsed_shell(std::string(lr::kMaxLineBytes, 'a')).malformed);
  // Wraps "x" in the given number of substitutions: depth 2 gives "echo $(echo $(x))". The nesting
  // limit is inclusive as well.
  auto nested = [](int depth) {
    std::string s = "x";
    for (int i = 0; i < depth; ++i) s = "echo $(" + s + ")";
    return s;
  };
  EXPECT_FALSE(lr::parsed_shell(nested(lr::kMaxNesting)).malformed);
  EXPECT_TRUE(lr::parsed_shell(nested(lr::kMaxNesting + 1)).malformed);
}

TEST(ShellParse, Words) {
  // An empty quoted word is dropped, so the final "" adds nothing to the list.
  EXPECT_EQ(lr::shell_words("echo \"a b\" 'c d' e\\ f \"\""),
            (std::vector<std::string>{"echo", "a b", "c d", "e f"}));
  // The bytes c2 a0 are a no-break space, which separates words. The literal is split before b
  // because b is a hex digit and would be read into the \xa0 escape. The backslash stays inside
  // single quotes, and an unclosed quote still yields its word.
  EXPECT_EQ(lr::shell_words("a\xc2\xa0" "b  'c\\d' \"x"), (std::vector<std::string>{"a", "b", "c\\d", "x"}));
  EXPECT_TRUE(lr::shell_words("   ").empty());
}

TEST(ShellParse, CommandAndArgs) {
  struct Row {
    std::string command;
    // Empty when the command runs no program, as for a lone "fi", a "for" head or a bare
    // assignment. Names come out in lower case without their folder. "1A=2" counts as a name,
    // since a variable cannot start with a digit.
    std::optional<std::string> name;
    std::vector<std::string> args;
  };
  const std::vector<Row> rows = {
      {"FOO=1 BAR=2 /usr/bin/Env -i", "env", {"-i"}},
      {"if grep -q x f", "grep", {"-q", "x", "f"}},
      {"then echo y", "echo", {"y"}},
      {"fi", std::nullopt, {}},
      {"{ rm -rf build", "rm", {"-rf", "build"}},
      {"}", std::nullopt, {}},
      {"for x in a b", std::nullopt, {}},
      {"! LS -l", "ls", {"-l"}},
      {"=x y", "=x", {"y"}},
      {"1A=2 y", "1a=2", {"y"}},
      {"A=1", std::nullopt, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.command);
    const auto c = lr::command_and_args(row.command);
    // Must stop the test on a mismatch, because the lines below dereference both optionals.
    ASSERT_EQ(c.has_value(), row.name.has_value());
    if (!c) continue;
    EXPECT_EQ(c->name, *row.name);
    EXPECT_EQ(c->args, row.args);
  }
}

TEST(ShellParse, UrlPattern) {
  // A query belongs to the match, while the comma and the semicolon end it and stay in the text.
  std::string s = "get https://example.com/a?b=1,x and ftp://h/p;y";
  EXPECT_EQ(RE2::GlobalReplace(&s, lr::URL(), " "), 2);
  EXPECT_EQ(s, "get  ,x and  ;y");
}

}  // namespace

#include <random>

#include "cli/local_review/own_folder.hpp"
#include "cli/local_review/read_only.hpp"

namespace {

// Arbitrary lines over the shell's special characters: the readers keep
// their invariants and never read out of bounds (the sanitizers watch).
TEST(ShellParse, ArbitraryLines) {
  // The last bytes are a no-break space, an em space and a lone ff. Bytes are drawn one at a time,
  // so lines also contain broken UTF-8 sequences.
  const std::string alphabet = "ab ./~-=$(){}[]*?!#;&|<>'\"`\\\n\t:@,+%0123456789 _xHOME"
                               "\xc2\xa0\xe2\x80\x83\xff";
  // A fixed seed makes the generator give the same numbers in each run, so a failing line can be
  // met again.
  std::mt19937 rng(12345);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), len(0, 40);
  const std::filesystem::path home = "/home/u";
  const std::vector<std::filesystem::path> folders = {home / ".tavrin"};
  for (int n = 0; n < 20000; ++n) {
    std::string line;
    for (std::size_t i = len(rng); i > 0; --i) line.push_back(alphabet[pick(rng)]);
    const lr::ParsedShell p = lr::parsed_shell(line);
    for (const std::string& c : p.commands) {
      // The line is printed on failure, since nothing else tells which random input broke the
      // rule.
      ASSERT_FALSE(c.empty()) << line;
      for (const std::string& w : lr::shell_words(c)) ASSERT_FALSE(w.empty()) << line;
      (void)lr::command_and_args(c);
    }
    (void)lr::read_only(line);
    (void)lr::stays_in_tavrin(line, home / ".tavrin" / "plugins", folders, home);
  }
}

}  // namespace
