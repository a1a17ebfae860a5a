/*
 * Runs the grep tool on files written for each case and compares its answers: matching lines,
 * context, notices, details and errors. run_grep hands JSON arguments to a tool set on a working
 * directory, and outcome_text folds success and failure into one string. In the output a match
 * reads "name:number: text" and a context line "name-number- text", the name being relative to the
 * searched directory. Tests on a single file compare the text as it comes, while those on a tree
 * sort the lines first. Notices follow the listing after a blank line, joined in one pair of
 * brackets.
 */
#include "agent/tools/grep.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/truncate.hpp"
#include "support/async.hpp"
#include "tool_call.hpp"
#include "support/temp_dir.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
namespace fs = std::filesystem;

namespace {

// No strategy is named, so the cases run on the tool's default one. A new tool per call keeps the
// cases independent.
tool::ToolOutcome run_grep(const fs::path& cwd, Json args, CancellationToken cancel = {}) {
  return tavrin_test::call_tool(grep::GrepTool(cwd), std::move(args), std::move(cancel));
}

using tavrin_test::outcome_text;

// The output lines in sorted order, for searches over several files (the
// walk is not sorted).
std::string sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // The order is by byte, so "src/.hidden" comes before "src/a.ts"; expected texts have to be
  // written in that order.
  std::sort(lines.begin(), lines.end());
  std::string out;
  // The separator goes in only once out holds something, so there is no leading line feed, and one
  // at the end of the input is not kept.
  for (const auto& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

TEST(GrepTool, Declaration) {
  grep::GrepTool tool("/w");
  EXPECT_EQ(tool.name(), "grep");
  EXPECT_EQ(tool.label(), "grep");
  auto params = tool.parameters();
  EXPECT_EQ(params["required"], Json::array({"pattern"}));
  // The count is exact: a parameter added to the declaration means a new number here.
  EXPECT_EQ(params["properties"].size(), 7u);
  EXPECT_EQ(params["properties"]["ignoreCase"],
            (Json{{"type", "boolean"}, {"description", "Case-insensitive search (default: false)"}}));
  // The 500 told to the caller has to agree with the cut that LongLinesAreCut checks.
  EXPECT_TRUE(tool.description().ends_with("Long lines are truncated to 500 chars."));
}

// Each case searches one file, so the output order is fixed.
TEST(GrepTool, SingleFileTable) {
  tavrin_test::TempDir dir("grep-one");
  const std::string long_line(600, 'x');
  // Two files of 9100 bytes that differ in where a zero byte sits. At offset 8000 it makes the
  // file binary and nothing matches; at 9000 the file is still searched as text, so only the start
  // of a file decides.
  std::string nul_8000(9100, 'a'), nul_9000(9100, 'a');
  nul_8000[8000] = '\0';
  nul_9000[9000] = '\0';
  struct Case {
    std::string content;
    Json args;  // "pattern" and options; the path is the file's directory
    std::string text;
  };
  const std::vector<Case> cases = {
      {"one\ntwo\nthree\nfour\n", {{"pattern", "t.o"}, {"context", 1}}, "f-1- one\nf:2: two\nf-3- three"},
      {"a.b\nab\n\n", {{"pattern", "."}, {"literal", true}}, "f:1: a.b"},
      {"a.b\nab\n\n", {{"pattern", "."}}, "f:1: a.b\nf:2: ab"},
      {"ERROR here\n", {{"pattern", "error"}, {"ignoreCase", true}}, "f:1: ERROR here"},
      {"ERROR here\n", {{"pattern", "error"}, {"ignore_case", true}}, "f:1: ERROR here"},
      {"ERROR here\n", {{"pattern", "error"}, {"ignoreCase", false}, {"ignore_case", true}}, "No matches found"},
      {"ERROR here\n", {{"pattern", "error"}, {"ignoreCase", "yes"}, {"ignore_case", true}}, "f:1: ERROR here"},
      {"ERROR here\n", {{"pattern", "error"}}, "No matches found"},
      {"a\r\nb\r\n", {{"pattern", "a$"}}, "f:1: a"},
      {"a\rb\rc", {{"pattern", "b"}, {"context", 1}}, "f-1- a\nf:2: b\nf-3- c"},
      {"a\n", {{"pattern", "^$"}}, "f:2: "},
      {"", {{"pattern", "^$"}}, "f:1: "},
      {nul_8000, {{"pattern", "a"}}, "No matches found"},
      {"1\n2\n3\n4\n5\n", {{"pattern", "1"}, {"context", 2}}, "f:1: 1\nf-2- 2\nf-3- 3"},
      {"1\n2\n3\n4\n5", {{"pattern", "5"}, {"context", 2}}, "f-3- 3\nf-4- 4\nf:5: 5"},
      {"1\n2\nx3\nx4\n5\n6\n",
       {{"pattern", "x"}, {"context", 1}},
       "f-2- 2\nf:3: x3\nf-4- x4\nf-3- x3\nf:4: x4\nf-5- 5"},
      {"a\nb\nc\nd\ne\n", {{"pattern", "c"}, {"context", 2.9}}, "f-1- a\nf-2- b\nf:3: c\nf-4- d\nf-5- e"},
      {"a\nb\nc\n", {{"pattern", "b"}, {"context", -3}}, "f:2: b"},
      {"a\nb\nc\n", {{"pattern", "b"}, {"context", 1e300}}, "f-1- a\nf:2: b\nf-3- c\nf-4- "},
      // Each line is tested alone: text-edge anchors see one line, and no
      // match spans a line feed.
      {"one\ntwo\n", {{"pattern", "\\Atwo\\z"}}, "f:2: two"},
      {"one\ntwo\n", {{"pattern", "(?-m)^two$"}}, "f:2: two"},
      {"one\ntwo\n", {{"pattern", "one\\ntwo"}}, "No matches found"},
      {"one\ntwo\n", {{"pattern", "e[^x]t"}}, "No matches found"},
      {"one\ntwo\n", {{"pattern", "(?s)e.t"}}, "No matches found"},
      {"one\ntwo\nthree\n", {{"pattern", "e\\s*t|h"}}, "f:3: three"},
      // Invalid UTF-8 reads as U+FFFD.
      {"caf\xE9 x\n", {{"pattern", "caf. x"}}, "f:1: caf\xEF\xBF\xBD x"},
      {"caf\xE9\r\nok\n", {{"pattern", "^ok$"}}, "f:2: ok"},
      {"a(b\n", {{"pattern", "a(b"}, {"literal", true}}, "f:1: a(b"},
      {"one\ntwo\n", {{"pattern", "one\ntwo"}, {"literal", true}}, "No matches found"},
      {"x two\nTWO\ntwo two\n", {{"pattern", "two"}}, "f:1: x two\nf:3: two two"},
      {"x two\nTWO\n", {{"pattern", "two"}, {"literal", true}, {"ignoreCase", true}}, "f:1: x two\nf:2: TWO"},
  };
  for (const auto& c : cases) {
    dir.write("f", c.content);
    Json args = c.args;
    EXPECT_EQ(outcome_text(run_grep(dir.path(), args)), c.text) << args.dump();
  }
  dir.write("f", nul_9000);
  // The one line is 9100 bytes long, so its text would come back cut and with a notice; the
  // summary is enough to tell that the file was searched.
  auto late_nul = run_grep(dir.path(), {{"pattern", "^a"}});
  ASSERT_TRUE(late_nul.ok());
  EXPECT_EQ(late_nul->details["summary"], "1 match for ^a");
}

// Files larger than what the search holds of a file at once (256 KiB):
// each case puts its probe text at a byte offset in a file of short filler
// lines, most of them across that boundary, so that a line end, a
// character or a line is split between two reads. The probe's first line
// is {0} in the expected text, the next one {1}.
TEST(GrepTool, LargeFileTable) {
  tavrin_test::TempDir dir("grep-large");
  // Has to equal what the search really holds at once. With another value the offsets below would
  // miss the boundary, and the cases could pass without testing it.
  constexpr std::size_t kHeld = 256 * 1024;
  // Ten bytes with the line feed, and no capitals or underscore, so the patterns below match in
  // the probe and not in the filler.
  const std::string filler = "abcdefghi\n";
  const std::string long_z(300000, 'z');
  const std::string cut_z = "f:{0}: " + std::string(500, 'z') + "... [truncated]";
  const std::string cut_notice = "\n\n[Some lines truncated to 500 chars. Use read tool to see full lines]";
  struct Case {
    std::size_t at;  // the probe's byte offset
    std::string probe;
    Json args;
    // A format string for fmt, so a literal brace in it would have to be doubled.
    std::string expected;
    std::size_t nul_at = std::string::npos;  // a zero byte in a filler line
  };
  const Json regex = {{"pattern", "[A-Z][a-z]+_[A-Z]+[0-9]"}};
  // With kHeld - 7, the six bytes of "Ab_CD1" and the carriage return end the first part and the
  // line feed opens the second. With kHeld - 8 the whole line end lies before the boundary, with
  // kHeld - 6 after it. Taking a carriage return at the end of a part for a complete line end
  // would add an empty line and make the number of "Xy_Z2" one too high. In the case with two
  // carriage returns there really is an empty line, the one numbered {1}.
  const std::vector<Case> cases = {
      // Line ends across the boundary.
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", regex, "f:{0}: Ab_CD1\nf:{1}: Xy_Z2"},
      {kHeld - 8, "Ab_CD1\r\nXy_Z2", regex, "f:{0}: Ab_CD1\nf:{1}: Xy_Z2"},
      {kHeld - 6, "Ab_CD1\r\nXy_Z2", regex, "f:{0}: Ab_CD1\nf:{1}: Xy_Z2"},
      {kHeld - 7, "Ab_CD1\rXy_Z2", regex, "f:{0}: Ab_CD1\nf:{1}: Xy_Z2"},
      {kHeld - 7, "Ab_CD1\r\r\nXy_Z2", {{"pattern", "^$"}}, "f:{1}: "},
      {kHeld - 6, "Ab_CD1\r\nXy_Z2", {{"pattern", "CD1$"}}, "f:{0}: Ab_CD1"},
      {kHeld, "", {{"pattern", "^$"}}, "f:{0}: "},
      {kHeld - 1, "", {{"pattern", "^$"}}, "f:{0}: "},
      // A match split by the boundary.
      {kHeld - 3, "Ab_CD1", regex, "f:{0}: Ab_CD1"},
      {kHeld - 3, "Ab_CD1", {{"pattern", "Ab_CD1"}, {"literal", true}}, "f:{0}: Ab_CD1"},
      // A character, and an ill-formed sequence, split by it.
      {kHeld - 1, "\xC3\xA9t\xC3\xA9 Ab_CD1", {{"pattern", "^\xC3\xA9t\xC3\xA9 A"}}, "f:{0}: \xC3\xA9t\xC3\xA9 Ab_CD1"},
      {kHeld - 1, "\xE2\x82x Ab_CD1", {{"pattern", "^\\x{FFFD}x A"}}, "f:{0}: \xEF\xBF\xBDx Ab_CD1"},
      // Case-insensitive, with the letters that fold across scripts.
      {kHeld - 4, "KELVIN_x", {{"pattern", "kelvin_X"}, {"ignoreCase", true}}, "f:{0}: KELVIN_x"},
      {kHeld - 4, "\xE2\x84\xAA" "elvin_x", {{"pattern", "kelvin_X"}, {"ignoreCase", true}},
       "f:{0}: \xE2\x84\xAA" "elvin_x"},
      {kHeld + 5000, "\xC4\xB1 Ab_CD1 \xC5\xBF", regex, "f:{0}: \xC4\xB1 Ab_CD1 \xC5\xBF"},
      // Patterns that look past a line: each line is still tested alone.
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", {{"pattern", "CD1\\nXy"}}, "No matches found"},
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", {{"pattern", "(?s)CD1.Xy"}}, "No matches found"},
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", {{"pattern", "\\AXy_Z2\\z"}}, "f:{1}: Xy_Z2"},
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", {{"pattern", "(?-m)^Xy"}}, "f:{1}: Xy_Z2"},
      // A line longer than the part held at once.
      {kHeld - 100, long_z + "Ab_CD1", regex, cut_z + cut_notice},
      {kHeld - 100, long_z + "\r\nXy_Z2", regex, "f:{1}: Xy_Z2"},
      // Limits and context across the boundary.
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", {{"pattern", "[A-Z][a-z]+_[A-Z]+[0-9]"}, {"limit", 1}},
       "f:{0}: Ab_CD1\n\n[1 matches limit reached. Use limit=2 for more, or refine pattern]"},
      {kHeld - 7, "Ab_CD1\r\nXy_Z2", {{"pattern", "Xy_Z2"}, {"context", 1}}, "f-{0}- Ab_CD1\nf:{1}: Xy_Z2\nf-{2}- abcdefghi"},
      // A zero byte: within the first bytes the file is binary; past them
      // it is text, even in a later part.
      {kHeld - 7, "Ab_CD1", regex, "No matches found", 5000},
      {kHeld - 7, "Ab_CD1", regex, "f:{0}: Ab_CD1", 20000},
      {kHeld - 7, "Ab_CD1", regex, "f:{0}: Ab_CD1", kHeld + 40000},
  };
  for (const auto& c : cases) {
    // Filler up to the probe: a short first line, then lines of ten bytes.
    std::string content;
    std::size_t lines_before = 0;
    if (c.at % filler.size() != 0) {
      content.append(c.at % filler.size() - 1, 'q');
      content.push_back('\n');
      ++lines_before;
    }
    // The remaining distance is a multiple of ten, so this loop ends exactly at the offset and
    // never past it.
    while (content.size() < c.at) {
      content += filler;
      ++lines_before;
    }
    // The line feed ends the probe's last line. The filler after it carries the file at least
    // three parts past the offset, so reading goes on well beyond the boundary under test.
    content += c.probe + "\n";
    while (content.size() < c.at + 3 * kHeld) content += filler;
    // The file must not end in a line feed: the empty line after it would be one more match for
    // "^$".
    content += "omega";
    if (c.nul_at != std::string::npos) {
      // Guards the table itself. A zero byte in place of a line feed would join two lines and
      // shift the numbers, and one inside the probe would change the text to be matched.
      ASSERT_TRUE(content[c.nul_at] != '\n' && (c.nul_at < c.at || c.nul_at > c.at + c.probe.size())) << c.nul_at;
      content[c.nul_at] = '\0';
    }
    dir.write("f", content);
    // Line numbers start at 1, hence lines_before + 1 for the probe's first line. fmt::runtime is
    // needed because the format comes from the table, and texts that use fewer than three numbers
    // simply ignore the others.
    const std::string expected = fmt::format(fmt::runtime(c.expected), lines_before + 1, lines_before + 2, lines_before + 3);
    EXPECT_EQ(outcome_text(run_grep(dir.path(), c.args)), expected) << c.args.dump() << " at " << c.at;
  }
}

TEST(GrepTool, LongLinesAreCut) {
  tavrin_test::TempDir dir("grep-long");
  // One line past the limit and one exactly on it: 600 characters are cut to 500 and marked, 500
  // stay whole. The notice comes once, however many lines were cut.
  dir.write("f", std::string(600, 'x') + "\n" + std::string(500, 'y') + "\n");
  auto out = run_grep(dir.path(), {{"pattern", "x|y"}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->text_content(), "f:1: " + std::string(500, 'x') + "... [truncated]\nf:2: " + std::string(500, 'y') +
                                     "\n\n[Some lines truncated to 500 chars. Use read tool to see full lines]");
  EXPECT_EQ(out->details, (Json{{"summary", "2 matches for x|y"}, {"match_limit_reached", false}, {"lines_truncated", true}}));
  // Characters count, not bytes.
  std::string accents;
  // Each letter takes two bytes, so the line has 1000 bytes; a cut by bytes would shorten it and
  // set the flag.
  for (int i = 0; i < 500; ++i) accents += "\xC3\xA9";
  dir.write("f", accents + "\n");
  auto chars = run_grep(dir.path(), {{"pattern", "^\xC3\xA9"}});
  ASSERT_TRUE(chars.ok());
  EXPECT_EQ(chars->text_content(), "f:1: " + accents);
  EXPECT_EQ(chars->details["lines_truncated"], false);
}

TEST(GrepTool, MatchLimitTable) {
  tavrin_test::TempDir dir("grep-limit");
  struct Case {
    int hits;
    Json limit;
    std::size_t shown;
    bool hit;
    std::uint64_t limit_value;
  };
  // A limit equal to the number of matches counts as reached (2 of 2). 0 and -1 are raised to 1,
  // and 2.9 becomes 2. The string "2" counts as no limit given; three matches don't reach the
  // default, so no notice is due and limit_value is not read in that row.
  const std::vector<Case> cases = {
      {5, 2, 2, true, 2}, {2, 2, 2, true, 2}, {3, 0, 1, true, 1}, {3, 2.9, 2, true, 2}, {3, "2", 3, false, 100},
      {3, -1, 1, true, 1},
  };
  for (const auto& c : cases) {
    std::string content;
    for (int i = 0; i < c.hits; ++i) content += "hit\n";
    dir.write("f", content);
    auto out = run_grep(dir.path(), {{"pattern", "hit"}, {"limit", c.limit}});
    ASSERT_TRUE(out.ok());
    std::string text = out->text_content();
    // No matching line is empty, so the first blank line can only be the start of the notice.
    std::string listing = text.substr(0, text.find("\n\n"));
    // The listing has no line feed at its end, so it has one line more than it has line feeds:
    // "f:1: hit\nf:2: hit" gives 1 + 1 = 2.
    EXPECT_EQ(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) + 1, c.shown) << text;
    EXPECT_EQ(out->details["match_limit_reached"], c.hit);
    if (c.hit) {
      // limit_value is the limit in force, so a given 0 is shown as 1 with 2 suggested.
      EXPECT_TRUE(text.ends_with(fmt::format("\n\n[{} matches limit reached. Use limit={} for more, or refine pattern]",
                                             c.limit_value, c.limit_value * 2)))
          << text;
    }
  }
}

TEST(GrepTool, Summaries) {
  tavrin_test::TempDir dir("grep-summary");
  dir.write("f", "a\nb\na\n");
  auto none = run_grep(dir.path(), {{"pattern", "z"}});
  ASSERT_TRUE(none.ok());
  // Without a match the details hold only the summary. With one, as below, both flags are present
  // even when false.
  EXPECT_EQ(none->details, (Json{{"summary", "No matches"}}));
  auto one = run_grep(dir.path(), {{"pattern", "b"}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->details, (Json{{"summary", "1 match for b"}, {"match_limit_reached", false}, {"lines_truncated", false}}));
  EXPECT_FALSE(one->terminate);
  auto two = run_grep(dir.path(), {{"pattern", "a"}});
  ASSERT_TRUE(two.ok());
  EXPECT_EQ(two->details["summary"], "2 matches for a");
}

// A git working tree with a parent .gitignore, a hidden file, a link to a
// file, a FIFO and a repository directory.
struct GrepTree {
  tavrin_test::TempDir dir{"grep-tree"};
  GrepTree() {
    fs::create_directories(dir / ".git");
    // The files that have to stay out, this one and src/ignored.ts, hold the search word too, so
    // entering them would add a line to the result.
    dir.write(".git/HEAD", "needle\n");
    // The rule sits one directory above the file it hides, so a search started in src has to look
    // at parent directories to apply it.
    dir.write(".gitignore", "ignored.ts\n");
    dir.write("a.ts", "needle a\n");
    dir.write("src/a.ts", "needle src-a\n");
    dir.write("src/x/b.ts", "needle src-x-b\n");
    dir.write("src/ignored.ts", "needle ignored\n");
    dir.write("src/c.js", "needle c\n");
    dir.write("src/.hidden", "needle hidden\n");
    // The target is relative to src, where the link lies, so it names src/c.js.
    fs::create_symlink("c.js", dir / "src/link.js");
    ::mkfifo((dir / "src/fifo").c_str(), 0600);
  }
};

TEST(GrepTool, TreeTable) {
  GrepTree tree;
  struct Case {
    Json args;
    std::string sorted;
  };
  // A glob overrides .gitignore: "*.ts" brings in src/ignored.ts, which a search without a glob
  // leaves out. Links met on the walk are skipped, but one given as the path is searched and shown
  // under its own name. With a file as the path the glob is not looked at, so even the malformed
  // "[abc" gives no error. A FIFO or a device as the path ends in no matches, where reading it
  // could block or never end.
  const std::vector<Case> cases = {
      {{{"pattern", "needle"}},
       "a.ts:1: needle a\nsrc/.hidden:1: needle hidden\nsrc/a.ts:1: needle src-a\nsrc/c.js:1: needle c\n"
       "src/x/b.ts:1: needle src-x-b"},
      {{{"pattern", "needle"}, {"path", "src"}},
       ".hidden:1: needle hidden\na.ts:1: needle src-a\nc.js:1: needle c\nx/b.ts:1: needle src-x-b"},
      {{{"pattern", "needle"}, {"glob", "*.ts"}},
       "a.ts:1: needle a\nsrc/a.ts:1: needle src-a\nsrc/ignored.ts:1: needle ignored\nsrc/x/b.ts:1: needle src-x-b"},
      {{{"pattern", "needle"}, {"glob", "src/*.ts"}}, "src/a.ts:1: needle src-a\nsrc/ignored.ts:1: needle ignored"},
      {{{"pattern", "needle"}, {"glob", "*.{js,md}"}}, "src/c.js:1: needle c"},
      {{{"pattern", "needle"}, {"path", "src/x/b.ts"}, {"glob", "[abc"}}, "b.ts:1: needle src-x-b"},
      {{{"pattern", "needle"}, {"path", "src/link.js"}}, "link.js:1: needle c"},
      {{{"pattern", "needle"}, {"path", "src/fifo"}}, "No matches found"},
      {{{"pattern", "needle"}, {"path", "/dev/zero"}}, "No matches found"},
  };
  for (const auto& c : cases) {
    // An answer of one line, such as "No matches found", passes through the sorting unchanged.
    EXPECT_EQ(sorted_lines(outcome_text(run_grep(tree.dir.path(), c.args))), c.sorted) << c.args.dump();
  }
}

TEST(GrepTool, ErrorsInOrder) {
  tavrin_test::TempDir dir("grep-errors");
  dir.write("f", "x\n");
  const std::string missing = (dir.path() / "nope").string();
  struct Case {
    Json args;
    std::string message;
  };
  // A missing pattern, or one that is null, is reported before a missing path, and a missing path
  // before a pattern that doesn't compile.
  const std::vector<Case> cases = {
      {{{"path", "nope"}}, "pattern is required"},
      {{{"pattern", nullptr}}, "pattern is required"},
      {{{"pattern", "("}, {"path", "nope"}}, "Path not found: " + missing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(run_grep(dir.path(), c.args)), "error: " + c.message) << c.args.dump();
  }
  // Both arguments are malformed here, and the pattern is reported. The glob's error shows only
  // once the pattern is good, as in the next call.
  auto bad_pattern = run_grep(dir.path(), {{"pattern", "("}, {"glob", "[abc"}});
  ASSERT_FALSE(bad_pattern.ok());
  EXPECT_TRUE(bad_pattern.error().message.starts_with("Invalid pattern: ")) << bad_pattern.error().message;
  auto bad_glob = run_grep(dir.path(), {{"pattern", "x"}, {"glob", "[abc"}});
  ASSERT_FALSE(bad_glob.ok());
  EXPECT_TRUE(bad_glob.error().message.starts_with("Invalid glob: ")) << bad_glob.error().message;
}

TEST(GrepTool, DeeplyNestedBracesAreAnInvalidGlob) {
  tavrin_test::TempDir dir("grep-braces");
  dir.write("a.ts", "x\n");
  const std::string quoted = "**/" + std::string(97, '{');
  for (std::size_t braces : {30000, 300000}) {
    auto out = run_grep(dir.path(), {{"pattern", "x"}, {"glob", std::string(braces, '{')}});
    ASSERT_FALSE(out.ok()) << braces;
    EXPECT_EQ(out.error().message,
              "Invalid glob: braces nested deeper than 32 levels in pattern \"" + quoted + "\"...");
  }
  // Nesting as such is allowed: four levels are under the limit of 32 and still find a.ts.
  EXPECT_EQ(outcome_text(run_grep(dir.path(), {{"pattern", "x"}, {"glob", "*.{{{{ts}}}}"}})), "a.ts:1: x");
}

TEST(GrepTool, CancelledTokenAborts) {
  GrepTree tree;
  CancellationToken token;
  // Cancelled before the call, so the result does not hang on timing. The tree holds matches, so a
  // tool that ignored the token would return lines instead of the error.
  token.cancel();
  EXPECT_EQ(outcome_text(run_grep(tree.dir.path(), {{"pattern", "needle"}}, token)), "error: Operation aborted");
}

// The output stops growing once it is past the byte limit, but the answer
// is what cutting the whole output would give: every match counts, and a
// long line far past the cut still sets the flag.
TEST(GrepTool, OutputPastByteLimitMatchesTheFullCut) {
  tavrin_test::TempDir dir("grep-bytes");
  std::string content, expected;
  const std::string filler(90, 'z');
  // A printed line takes 100 bytes plus twice the digits of its number, 106 for a three-digit one.
  // The 1200 lines come to about 127,000 bytes, well over twice the limit of 51,200.
  for (int i = 1; i <= 1200; ++i) {
    content += fmt::format("hit {} {}\n", i, filler);
    expected += fmt::format("{}f:{}: hit {} {}", i == 1 ? "" : "\n", i, i, filler);
  }
  // The only line over 500 characters, and it lies after the byte cut. It is left out of expected
  // because it can't change the part that is kept, but it has to show in the count and in the
  // flag.
  content += "hit " + std::string(600, 'q') + "\n";
  dir.write("f", content);
  auto out = run_grep(dir.path(), {{"pattern", "^hit"}, {"limit", 5000}});
  ASSERT_TRUE(out.ok());
  truncate::TruncationOptions options;
  // Lifts the line limit so that the byte limit alone decides the cut. That one stays at its
  // default, which has to be the limit the tool uses for the texts to agree.
  options.max_lines = std::numeric_limits<std::uint64_t>::max();
  auto cut = truncate::truncate_head(expected, options);
  EXPECT_EQ(out->text_content(),
            cut.content + "\n\n[50.0KB limit reached. Some lines truncated to 500 chars. Use read tool to see full lines]");
  // 1200 numbered lines and the long one make 1201, although most of them are not printed.
  EXPECT_EQ(out->details,
            (Json{{"summary", "1201 matches for ^hit"}, {"match_limit_reached", false}, {"lines_truncated", true}}));

  // The limit equals the number of matches, so it counts as reached and all three notices apply at
  // once. Their order is fixed: match limit, byte limit, cut lines.
  auto limited = run_grep(dir.path(), {{"pattern", "^hit"}, {"limit", 1201}});
  ASSERT_TRUE(limited.ok());
  EXPECT_TRUE(limited->text_content().ends_with(
      "[1201 matches limit reached. Use limit=2402 for more, or refine pattern. 50.0KB limit reached. Some lines "
      "truncated to 500 chars. Use read tool to see full lines]"));
}

}  // namespace
