/*
 * Runs the directory listing tool on real files and compares its text, summary and errors with
 * exact strings. The fixture owns a temporary directory and a tool rooted there; tests fill the
 * directory first and then go through call_tool, which yields an outcome that outcome_text and
 * summary_of flatten for comparison. The main table covers sorting, the entry limit, the byte
 * limit and path errors, while smaller tests cover default arguments, cancellation and the schema.
 */
#include "agent/tools/ls.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "tool_call.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools::ls;
using tavrin_platform::Json;
using tavrin_test::call_tool;
using tavrin_test::outcome_text;
namespace fs = std::filesystem;

namespace {

// A failed outcome has no value to read, so it gives an empty string; error rows in the table
// therefore expect "" as their summary.
std::string summary_of(const tool::ToolOutcome& r) {
  return r.ok() ? r.value().details.value("summary", "") : "";
}

// Builds the listing expected for a directory made by fill with the same width. Zero padding makes
// alphabetical order equal numeric order, and there is no newline after the last name.
std::string names(int count, int width = 0) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "f%04d", i);
    if (i) out += '\n';
    out += std::string(buf) + std::string(width, 'x');
  }
  return out;
}

// The directory is declared before the tool because the tool's initializer reads its path;
// swapping the two would use dir before it is constructed.
struct LsFixture : ::testing::Test {
  tavrin_test::TempDir dir;
  LsTool tool{dir.path()};

  // The name format must stay in step with names, or the expected listings no longer match.
  void fill(const std::string& sub, int count, int width = 0) {
    fs::create_directories(dir / sub);
    for (int i = 0; i < count; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "f%04d", i);
      dir.write(sub + "/" + buf + std::string(width, 'x'), "");
    }
  }
};

TEST_F(LsFixture, ListingsAndNotices) {
  dir.write("mixed/b.txt", "");
  dir.write("mixed/A.md", "");
  dir.write("mixed/.hidden", "");
  fs::create_directories(dir / "mixed/src");
  dir.write("one/only", "");
  fs::create_directories(dir / "empty");
  // One entry above the default limit of 500 brings the notice; exactly 500 entries must list
  // without one.
  fill("501", 501);
  fill("500", 500);
  // 600 names of 100 bytes: 60600 bytes of listing.
  fill("wide", 600, 95);
  dir.write("links/target-dir/x", "");
  // A link to a directory is listed with a slash like a directory, while a dangling link must
  // still appear, as a plain name.
  fs::create_directory_symlink(dir / "links/target-dir", dir / "links/to-dir");
  fs::create_symlink(dir / "links/missing", dir / "links/dangling");
  dir.write("case/b", "");
  dir.write("case/B2", "");
  dir.write("case/a", "");
  dir.write("case/\xC3\x89t\xC3\xA9", "");  // É sorts by é, after every ASCII letter
  dir.write("case/z", "");
  dir.write("plain.txt", "");

  const std::string base = dir.path().string();
  // A 507th line would add 101 bytes to the 51105 already used, giving 51206 and passing the
  // limit.
  const std::string wide_fit = [] {
    // 506 lines of 100 bytes fit in 51200 bytes (50600 + 505 separators).
    std::string s;
    for (int i = 0; i < 506; ++i) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "f%04d", i);
      s += (i ? "\n" : "") + std::string(buf) + std::string(95, 'x');
    }
    return s;
  }();
  struct Case {
    Json args;
    std::string text;
    std::string summary;
  };
  // Limits of 0 and -4 act as 1, 2.7 is cut to 2, and the string "1" is ignored in favour of the
  // default. The notice suggests twice the limit in effect, so 2.7 leads to limit=4. For "wide"
  // the summary counts entries before the byte cut: 600 are reported though 506 names are shown.
  const Case cases[] = {
      {{{"path", "mixed"}}, ".hidden\nA.md\nb.txt\nsrc/", "Listed 4 entries"},
      {{{"path", "one"}}, "only", "Listed 1 entry"},
      {{{"path", "empty"}}, "(empty directory)", "Empty directory"},
      {{{"path", "501"}}, names(500) + "\n\n[500 entries limit reached. Use limit=1000 for more]", "Listed 500 entries"},
      {{{"path", "500"}}, names(500), "Listed 500 entries"},
      {{{"path", "mixed"}, {"limit", 0}}, ".hidden\n\n[1 entries limit reached. Use limit=2 for more]",
       "Listed 1 entry"},
      {{{"path", "mixed"}, {"limit", -4}}, ".hidden\n\n[1 entries limit reached. Use limit=2 for more]",
       "Listed 1 entry"},
      {{{"path", "mixed"}, {"limit", 2.7}}, ".hidden\nA.md\n\n[2 entries limit reached. Use limit=4 for more]",
       "Listed 2 entries"},
      {{{"path", "mixed"}, {"limit", "1"}}, ".hidden\nA.md\nb.txt\nsrc/", "Listed 4 entries"},
      {{{"path", "wide"}, {"limit", 1000}}, wide_fit + "\n\n[50.0KB limit reached]", "Listed 600 entries"},
      {{{"path", "wide"}, {"limit", 590}},
       wide_fit + "\n\n[590 entries limit reached. Use limit=1180 for more. 50.0KB limit reached]",
       "Listed 590 entries"},
      {{{"path", "links"}}, "dangling\ntarget-dir/\nto-dir/", "Listed 3 entries"},
      {{{"path", "case"}}, "a\nb\nB2\nz\n\xC3\x89t\xC3\xA9", "Listed 5 entries"},
      {{{"path", "plain.txt"}}, "error: Not a directory: " + base + "/plain.txt", ""},
      {{{"path", "missing"}}, "error: Path not found: " + base + "/missing", ""},
      {{{"path", "plain.txt/x"}}, "error: Path not found: " + base + "/plain.txt/x", ""},
  };
  for (const auto& c : cases) {
    auto r = call_tool(tool, c.args);
    EXPECT_EQ(outcome_text(r), c.text) << c.args.dump();
    EXPECT_EQ(summary_of(r), c.summary) << c.args.dump();
    // Details hold the summary and nothing else, even when a limit was reached.
    if (r.ok()) {
      EXPECT_EQ(r.value().details.size(), 1u);
    }
  }
}

// A path of the wrong type, here the number 5, counts as absent and does not fail.
TEST_F(LsFixture, DefaultsToTheWorkingDirectory) {
  dir.write(".env", "");
  fs::create_directory(dir / "Docs");
  EXPECT_EQ(outcome_text(call_tool(tool, Json::object())), ".env\nDocs/");
  EXPECT_EQ(outcome_text(call_tool(tool, {{"path", 5}})), ".env\nDocs/");
}

TEST_F(LsFixture, CancelledWhileReadingEntries) {
  dir.write("x", "");
  EXPECT_EQ(outcome_text(call_tool(tool, Json::object(), tavrin_test::cancelled_token())), "error: Operation aborted");
  // An empty directory has no entry to look at cancellation for.
  fs::create_directory(dir / "e");
  EXPECT_EQ(outcome_text(call_tool(tool, {{"path", "e"}}, tavrin_test::cancelled_token())), "(empty directory)");
}

TEST_F(LsFixture, Schema) {
  EXPECT_EQ(tool.name(), "ls");
  const Json p = tool.parameters();
  // No argument is required because a missing path falls back to the working directory.
  EXPECT_FALSE(p.contains("required"));
  EXPECT_EQ(p["properties"]["limit"],
            (Json{{"type", "number"}, {"description", "Maximum number of entries to return (default: 500)"}}));
}

}  // namespace
