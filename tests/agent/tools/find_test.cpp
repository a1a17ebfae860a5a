/*
 * Runs the find tool over small trees built on disk and compares the text, details and errors it
 * returns. Most tests go through run_find, which hands JSON arguments to a tool set on a working
 * directory; two drive grep::walk directly, to see cancelling and glob errors below the tool.
 * Listings are mostly compared as whole strings, so the expected texts fix the order of the
 * results as well as their content.
 */
#include "agent/tools/find.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/tools/grep.hpp"
#include "support/async.hpp"
#include "tool_call.hpp"
#include "support/temp_dir.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
namespace fs = std::filesystem;

namespace {

// Each call builds its own tool, so nothing carries over between cases. A relative "path" argument
// is resolved against cwd.
tool::ToolOutcome run_find(const fs::path& cwd, Json args, CancellationToken cancel = {}) {
  return tavrin_test::call_tool(find::FindTool(cwd), std::move(args), std::move(cancel));
}

using tavrin_test::outcome_text;

// A git working tree with hidden entries, an ignored directory, a link to a
// directory and a repository directory whose contents must never show.
struct Tree {
  tavrin_test::TempDir dir{"find-test"};
  Tree() {
    // The .git directory is what makes .gitignore count; IgnoreFilesOutsideRepository shows the
    // same kind of file having no effect without it.
    fs::create_directories(dir / ".git");
    dir.write(".git/config", "[core]\n");
    // A rule whose only slash is the last one matches directories at any depth, so this hides
    // src/gen and with it d.ts.
    dir.write(".gitignore", "gen/\n");
    dir.write("src/a.ts", "");
    dir.write("src/x/b.ts", "");
    dir.write("src/lib/c.js", "");
    dir.write("src/gen/d.ts", "");
    dir.write("lib/src/e.txt", "");
    dir.write(".github/workflows/ci.yml", "");
    dir.write(".env", "");
    // The relative target is resolved from the directory that holds the link, so it points at this
    // tree's src whatever the process's working directory is.
    fs::create_directory_symlink("src", dir / "link");
  }
};

TEST(FindTool, Declaration) {
  find::FindTool tool("/w");
  EXPECT_EQ(tool.name(), "find");
  EXPECT_EQ(tool.label(), "find");
  auto params = tool.parameters();
  EXPECT_EQ(params["required"], Json::array({"pattern"}));
  EXPECT_EQ(params["properties"]["limit"], (Json{{"type", "number"}, {"description", "Maximum number of results (default: 1000)"}}));
  EXPECT_EQ(tool.spec().name, "find");
  EXPECT_FALSE(tool.execution_mode());
}

TEST(FindTool, PatternsTable) {
  Tree tree;
  struct Case {
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"pattern", "*.ts"}}, "src/a.ts\nsrc/x/b.ts"},
      {{{"pattern", "src/*.ts"}}, "src/a.ts"},
      {{{"pattern", "././src/*.ts"}}, "src/a.ts"},
      {{{"pattern", "src/**/*.ts"}}, "src/a.ts\nsrc/x/b.ts"},
      {{{"pattern", "**/b.ts"}}, "src/x/b.ts"},
      {{{"pattern", "src"}}, "lib/src/\nsrc/"},
      {{{"pattern", "*.yml"}}, ".github/workflows/ci.yml"},
      {{{"pattern", ".env"}}, ".env"},
      {{{"pattern", "*.{js,yml}"}}, ".github/workflows/ci.yml\nsrc/lib/c.js"},
      {{{"pattern", "config"}}, "No files found matching pattern"},
      {{{"pattern", "link"}}, "link"},
      {{{"pattern", "d.ts"}}, "No files found matching pattern"},
      // The repository's .gitignore above the search directory still counts.
      {{{"pattern", "*.ts"}, {"path", "src"}}, "a.ts\nx/b.ts"},
      {{{"pattern", "lib"}, {"path", "src"}}, "lib/"},
      {{{"pattern", "*.ts"}, {"path", 7}}, "src/a.ts\nsrc/x/b.ts"},
      // Links are not entered, and a file as the path yields nothing.
      {{{"pattern", "*.ts"}, {"path", "link"}}, "a.ts\nx/b.ts"},
      {{{"pattern", "*"}, {"path", "src/a.ts"}}, "No files found matching pattern"},
      {{{"pattern", ""}}, "No files found matching pattern"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome_text(run_find(tree.dir.path(), c.args)), c.text) << c.args.dump();
  }
}

TEST(FindTool, LinkInsideTreeIsNotEntered) {
  Tree tree;
  // The file can also be reached as link/a.ts, so a walk that followed links would list a second
  // line.
  auto out = run_find(tree.dir.path(), {{"pattern", "**/a.ts"}});
  EXPECT_EQ(outcome_text(out), "src/a.ts");
}

TEST(FindTool, IgnoreFilesOutsideRepository) {
  tavrin_test::TempDir dir("find-norepo");
  // With no .git directory this rule has no effect and a.txt is listed, while .ignore needs no
  // repository and hides b.txt. The temporary directory must therefore not lie inside a git
  // working tree.
  dir.write(".gitignore", "a.txt\n");
  dir.write(".ignore", "b.txt\n");
  dir.write("a.txt", "");
  dir.write("b.txt", "");
  EXPECT_EQ(outcome_text(run_find(dir.path(), {{"pattern", "*.txt"}})), "a.txt");
}

TEST(FindTool, Details) {
  Tree tree;
  auto one = run_find(tree.dir.path(), {{"pattern", "a.ts"}});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->details, (Json{{"summary", "Found 1 file"}, {"result_limit_reached", false}}));
  EXPECT_FALSE(one->terminate);
  // Matches a.ts, b.ts and e.txt; d.ts would be a fourth, but it lies in the ignored directory.
  auto three = run_find(tree.dir.path(), {{"pattern", "*.t*"}});
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three->details["summary"], "Found 3 files");
  auto none = run_find(tree.dir.path(), {{"pattern", "nothing"}});
  ASSERT_TRUE(none.ok());
  // Without a result the details hold the summary alone. The whole object is compared, so an added
  // flag would fail here.
  EXPECT_EQ(none->details, (Json{{"summary", "No files"}}));
}

TEST(FindTool, LimitsTable) {
  tavrin_test::TempDir dir("find-limit");
  for (const char* name : {"a1", "a2", "a3"}) dir.write(name, "");
  struct Case {
    Json limit;
    std::size_t lines;
    bool hit;
    std::uint64_t shown_limit;
  };
  // Fractions are dropped and the result is raised to at least 1: 2.9 gives 2, while 0, -5 and 0.4
  // give 1. A limit equal to the number of entries counts as reached (3 of 3), one above it does
  // not. A string counts as no limit given.
  const std::vector<Case> cases = {
      {0, 1, true, 1},    {-5, 1, true, 1},   {0.4, 1, true, 1},      {2.9, 2, true, 2},
      {2, 2, true, 2},    {3, 3, true, 3},    {4, 3, false, 0},       {"3", 3, false, 0},
      {nullptr, 3, false, 0}, {1e30, 3, false, 0},
  };
  for (const auto& c : cases) {
    Json args{{"pattern", "a*"}};
    // A null in the table means that the key is left out, not that null is sent.
    if (!c.limit.is_null()) args["limit"] = c.limit;
    auto out = run_find(dir.path(), args);
    ASSERT_TRUE(out.ok()) << args.dump();
    std::string text = out->text_content();
    // The notice starts at the first blank line. Without one, find returns npos and substr keeps
    // the whole text.
    std::string listing = text.substr(0, text.find("\n\n"));
    EXPECT_EQ(static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n')) + 1, c.lines) << args.dump();
    EXPECT_EQ(out->details["result_limit_reached"], c.hit) << args.dump();
    if (c.hit) {
      // The notice shows the limit in force, not the one given: 0 reads as 1, and the suggestion
      // is twice that, 2.
      EXPECT_TRUE(text.ends_with(fmt::format("\n\n[{} results limit reached. Use limit={} for more, or refine pattern]",
                                             c.shown_limit, c.shown_limit * 2)))
          << text;
    } else {
      EXPECT_EQ(text, "a1\na2\na3");
    }
  }
}

TEST(FindTool, ErrorsInOrder) {
  tavrin_test::TempDir dir("find-errors");
  struct Case {
    Json args;
    std::string message;
  };
  const std::string missing = (dir.path() / "nope").string();
  // The checks run in the order pattern present, path exists, glob valid. "[abc" with a missing
  // path therefore reports the path, and only with a good path, as below, the glob. The message
  // keeps the path as given, with its trailing slash.
  const std::vector<Case> cases = {
      {Json::object(), "pattern is required"},
      {{{"pattern", 5}, {"path", "nope"}}, "pattern is required"},
      {{{"pattern", "[abc"}, {"path", "nope"}}, "Path not found: " + missing},
      {{{"pattern", "*"}, {"path", "nope/"}}, "Path not found: " + missing + "/"},
  };
  for (const auto& c : cases) {
    auto out = run_find(dir.path(), c.args);
    ASSERT_FALSE(out.ok()) << c.args.dump();
    EXPECT_EQ(out.error().message, c.message);
  }
  auto bad = run_find(dir.path(), {{"pattern", "[abc"}});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("Invalid glob: ")) << bad.error().message;
  // The link exists but its target does not, so the existence check must look through the link to
  // report it as missing.
  fs::create_directory_symlink("gone", dir / "broken");
  auto broken = run_find(dir.path(), {{"pattern", "*"}, {"path", "broken"}});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message, "Path not found: " + (dir.path() / "broken").string());
}

// A pattern of nothing but "{" nests braces as deep as it is long; the
// error quotes only its start.
TEST(FindTool, DeeplyNestedBracesAreAnInvalidGlob) {
  Tree tree;
  const std::string quoted = "**/" + std::string(97, '{');
  for (std::size_t braces : {30000, 300000}) {
    auto out = run_find(tree.dir.path(), {{"pattern", std::string(braces, '{')}});
    ASSERT_FALSE(out.ok()) << braces;
    EXPECT_EQ(out.error().message,
              "Invalid glob: braces nested deeper than 32 levels in pattern \"" + quoted + "\"...");
  }
  // Four levels are within the limit of 32, and braces around a single choice match just that
  // choice, so this equals "*.ts".
  EXPECT_EQ(outcome_text(run_find(tree.dir.path(), {{"pattern", "*.{{{{ts}}}}"}})), "src/a.ts\nsrc/x/b.ts");
}

TEST(FindTool, OutputCutAtByteLimit) {
  tavrin_test::TempDir dir("find-bytes");
  const std::string pad(90, 'x');
  // A name takes 3 + 90 = 93 bytes, 94 with its line feed, so 600 of them make about 56,400 bytes
  // against a limit of 51,200. At most 544 whole lines fit.
  for (int i = 0; i < 600; ++i) dir.write(fmt::format("{:03}{}", i, pad), "");
  auto out = run_find(dir.path(), {{"pattern", "*"}});
  ASSERT_TRUE(out.ok());
  std::string text = out->text_content();
  EXPECT_TRUE(text.ends_with("\n\n[50.0KB limit reached]")) << text.substr(text.size() - 80);
  EXPECT_TRUE(text.starts_with("000" + pad + "\n001" + pad + "\n"));
  EXPECT_LE(text.find("\n\n["), 51200u);
  // The summary counts what was found, not what was left after the cut.
  EXPECT_EQ(out->details["summary"], "Found 600 files");

  // 600 results meet the limit of 600 exactly, so both notices apply; they share one pair of
  // brackets, the result limit first.
  auto both = run_find(dir.path(), {{"pattern", "*"}, {"limit", 600}});
  ASSERT_TRUE(both.ok());
  EXPECT_TRUE(both->text_content().ends_with(
      "\n\n[600 results limit reached. Use limit=1200 for more, or refine pattern. 50.0KB limit reached]"));
}

TEST(FindTool, CancelledTokenAbortsTheWalk) {
  Tree tree;
  CancellationToken token;
  // Cancelling before the call takes timing out of the test. The tool turns the cancellation into
  // an error outcome instead of letting an exception through.
  token.cancel();
  auto out = run_find(tree.dir.path(), {{"pattern", "*"}}, token);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().message, "Operation aborted");
}

TEST(SearchWalk, CancelMidWalkStopsAtTheNextEntry) {
  tavrin_test::TempDir dir("walk-cancel");
  // Fifty directories with a file in each give far more than five entries, so the walk can't have
  // ended by itself when the token is cancelled.
  for (int i = 0; i < 50; ++i) dir.write(fmt::format("d{}/f", i), "");
  CancellationToken token;
  auto walker = grep::walk(dir.path(), std::nullopt, token);
  ASSERT_TRUE(walker.ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(walker->next());
  token.cancel();
  // The walker got its token before the cancel, so next() has to look at it again while walking.
  // Unlike the tool, the walker reports this by throwing.
  EXPECT_THROW(walker->next(), tavrin_platform::Cancelled);
}

TEST(SearchWalk, RejectedGlob) {
  tavrin_test::TempDir dir("walk-glob");
  // A bad glob is refused when the walk is created, before any entry is asked for.
  auto walker = grep::walk(dir.path(), std::string("[abc"));
  ASSERT_FALSE(walker.ok());
  EXPECT_TRUE(walker.error().starts_with("Invalid glob: ")) << walker.error();
}

}  // namespace
