/*
 * Exercises the file reading and writing tools against real files, links and FIFOs in a temporary
 * directory. Each fixture roots its tool in that directory, and tests send JSON arguments through
 * call_tool, then compare the outcome's text, its details or the files left on disk. Reading is
 * checked for line ranges, size limits, invalid UTF-8 and image detection; writing for parent
 * creation, replacement and failures that leave existing data alone. Exact operating system
 * messages are part of the expectations, so they depend on Linux error numbers.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "agent/tools/read.hpp"
#include "platform/base64.hpp"
#include "agent/tools/truncate.hpp"
#include "agent/tools/write.hpp"
#include "support/temp_dir.hpp"
#include "tool_call.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools;
using tavrin_platform::Json;
using tavrin_test::call_tool;
using tavrin_test::outcome_text;
namespace fs = std::filesystem;

namespace {

// Both ends are included and no newline follows the last line, so numbered_lines(1, 100) makes a
// file of exactly 100 lines. A closing newline would count as one more, empty line.
std::string numbered_lines(int from, int to, const char* prefix = "line") {
  std::string out;
  for (int i = from; i <= to; ++i) {
    if (i > from) out += '\n';
    out += prefix + std::to_string(i);
  }
  return out;
}

// The tool takes its root from dir, so dir has to be declared first.
struct ReadFixture : ::testing::Test {
  tavrin_test::TempDir dir;
  read::ReadTool tool{dir.path()};

  void SetUp() override {
    dir.write("three.txt", "a\nb\nc\n");
    dir.write("empty.txt", "");
    dir.write("hundred.txt", numbered_lines(1, 100));
    dir.write("3000.txt", numbered_lines(1, 3000));
    // 100 lines of 1000 characters, each ended by a newline, count as 101 lines because of the
    // empty one at the end.
    dir.write("wide.txt", [] {
      std::string s;
      for (int i = 0; i < 100; ++i) s += std::string(1000, 'x') + "\n";
      return s;
    }());
    // The first line alone passes the 51200-byte limit: 60000 / 1024 is about 58.6, the size shown
    // in the message.
    dir.write("long-first.txt", std::string(60000, 'y') + "\nshort\n");
    dir.write("bad.txt", "ok\xff\xfe!\n");
    // The explicit length keeps the zero bytes; without it the string would stop after "RIFF".
    dir.write("riff.bin", std::string("RIFF\0\0\0\0WEBP", 12));
    fs::create_directory(dir / "sub");
    fs::create_symlink(dir / "three.txt", dir / "link.txt");
    ::mkfifo((dir / "fifo").c_str(), 0600);
  }
};

TEST_F(ReadFixture, TextsAndNotices) {
  struct Case {
    Json args;
    std::string expected;
    bool truncated_details;
  };
  const Case cases[] = {
      {{{"path", "three.txt"}}, "a\nb\nc\n", false},
      {{{"path", " three.txt "}}, "a\nb\nc\n", false},
      {{{"path", "link.txt"}}, "a\nb\nc\n", false},
      {{{"path", "three.txt"}, {"offset", 5}}, "error: Offset 5 is beyond end of file (4 lines total)", false},
      {{{"path", "three.txt"}, {"offset", 4}}, "", false},
      {{{"path", "empty.txt"}}, "", false},
      {{{"path", "three.txt"}, {"offset", 0}}, "a\nb\nc\n", false},
      {{{"path", "three.txt"}, {"offset", 1}}, "a\nb\nc\n", false},
      {{{"path", "three.txt"}, {"offset", 2.9}}, "b\nc\n", false},
      {{{"path", "three.txt"}, {"offset", -3}}, "a\nb\nc\n", false},
      {{{"path", "three.txt"}, {"offset", "2"}}, "a\nb\nc\n", false},
      {{{"path", "three.txt"}, {"offset", 2}, {"limit", 1e30}}, "b\nc\n", false},
      {{{"path", "three.txt"}, {"limit", 1}}, "a\n\n[3 more lines in file. Use offset=2 to continue.]", false},
      {{{"path", "three.txt"}, {"limit", "1"}}, "a\nb\nc\n", false},
      {{{"path", "hundred.txt"}, {"offset", 11}, {"limit", 5}},
       numbered_lines(11, 15) + "\n\n[85 more lines in file. Use offset=16 to continue.]", false},
      {{{"path", "hundred.txt"}, {"offset", 96}, {"limit", 5}}, numbered_lines(96, 100), false},
      {{{"path", "3000.txt"}},
       numbered_lines(1, 2000) + "\n\n[Showing lines 1-2000 of 3000. Use offset=2001 to continue.]", true},
      {{{"path", "3000.txt"}, {"offset", 2001}}, numbered_lines(2001, 3000), false},
      {{{"path", "wide.txt"}, {"offset", 3}},
       [] {
         std::string s;
         for (int i = 0; i < 51; ++i) s += (i ? "\n" : "") + std::string(1000, 'x');
         return s + "\n\n[Showing lines 3-53 of 101 (50.0KB limit). Use offset=54 to continue.]";
       }(),
       true},
      {{{"path", "long-first.txt"}},
       "[Line 1 is 58.6KB, exceeds 50.0KB limit. Use bash: sed -n '1p' long-first.txt | head -c 51200]", true},
      {{{"path", "long-first.txt"}, {"offset", 2}}, "short\n", false},
      {{{"path", "bad.txt"}}, "ok\xEF\xBF\xBD\xEF\xBF\xBD!\n", false},
      {{{"path", "riff.bin"}}, std::string("RIFF\0\0\0\0WEBP", 12), false},
      {{{"path", "missing.txt"}}, "error: Cannot read missing.txt: No such file or directory (os error 2)", false},
      {{{"path", "three.txt/x"}}, "error: Cannot read three.txt/x: Not a directory (os error 20)", false},
      {{{"path", "sub"}}, "error: Cannot read sub: Is a directory (os error 21)", false},
      {{{"path", "fifo"}}, "error: Cannot read fifo: Not a regular file", false},
      {{{"path", "/dev/zero"}}, "error: Cannot read /dev/zero: Not a regular file", false},
      {Json::object(), "error: path is required", false},
      {{{"path", 7}}, "error: path is required", false},
  };
  for (const auto& c : cases) {
    auto r = call_tool(tool, c.args);
    EXPECT_EQ(outcome_text(r), c.expected) << c.args.dump();
    // Error rows end here, since a failed outcome has no value to inspect.
    if (!r.ok()) continue;
    EXPECT_FALSE(r.value().terminate);
    EXPECT_EQ(r.value().content.size(), 1u);
    // Details appear when the tool's own line or byte limit cut the text. A cut asked for through
    // the limit argument adds a notice but leaves details null.
    if (c.truncated_details) {
      const Json& d = r.value().details;
      EXPECT_EQ(d.size(), 2u) << c.args.dump();
      EXPECT_EQ(d.value("max_lines", 0), 2000);
      EXPECT_TRUE(d["truncation"]["truncated"].get<bool>());
      EXPECT_EQ(d["truncation"].size(), 11u);
    } else {
      EXPECT_TRUE(r.value().details.is_null()) << c.args.dump();
    }
  }
}

TEST_F(ReadFixture, TruncationRecordOfALineCut) {
  auto r = call_tool(tool, {{"path", "3000.txt"}});
  ASSERT_TRUE(r.ok());
  const Json& t = r.value().details["truncation"];
  EXPECT_EQ(t["truncated_by"], "lines");
  EXPECT_EQ(t["total_lines"], 3000);
  EXPECT_EQ(t["output_lines"], 2000);
  // A first line that is too long counts as a cut by bytes, and the flag tells this case from an
  // ordinary byte cut, where whole lines are still returned.
  auto first = call_tool(tool, {{"path", "long-first.txt"}});
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value().details["truncation"]["first_line_exceeds_limit"], true);
  EXPECT_EQ(first.value().details["truncation"]["truncated_by"], "bytes");
}

TEST_F(ReadFixture, ImagesByTheirFirstBytes) {
  struct Case {
    std::string bytes;
    std::string media;  // empty: read as text
  };
  // Detection needs a minimum number of bytes: three for JPEG, two for BMP, and 13 for WebP, so
  // the bare 12-byte header is read as text.
  const Case cases[] = {
      {std::string("\xFF\xD8\xFF", 3), "image/jpeg"},
      {std::string("\xFF\xD8", 2), ""},
      {"\x89PNG\r\n", "image/png"},
      {"GIF89a0000", "image/gif"},
      {std::string("RIFF\0\0\0\0WEBPx", 13), "image/webp"},
      {std::string("RIFF\0\0\0\0WEBP", 12), ""},
      {"BM", "image/bmp"},
      {"B", ""},
  };
  for (const auto& c : cases) {
    // The same name is rewritten for each row, so the type can come from the content but not from
    // the extension.
    dir.write("image.bin", c.bytes);
    auto r = call_tool(tool, {{"path", "image.bin"}});
    ASSERT_TRUE(r.ok()) << c.media;
    const auto& parts = r.value().content;
    if (c.media.empty()) {
      ASSERT_EQ(parts.size(), 1u);
      continue;
    }
    // An image gives a text note followed by the image itself. The assertion stops the test before
    // parts[1] is read out of range.
    ASSERT_EQ(parts.size(), 2u) << c.media;
    EXPECT_EQ(*parts[0].as_text(), "Read image file [" + c.media + "]");
    const auto& image = parts[1].get<types::ContentImage>();
    EXPECT_EQ(image.mime_type, c.media);
    EXPECT_EQ(image.data, tavrin_platform::base64(c.bytes));
    EXPECT_TRUE(r.value().details.is_null());
  }
  // The loop compares the tool with the same base64 helper, so a mistake in the helper would go
  // unseen there. These fixed values check it on its own: 2 bytes need one padding sign, 10 bytes
  // need two, and empty input gives empty output.
  EXPECT_EQ(tavrin_platform::base64("BM"), "Qk0=");
  EXPECT_EQ(tavrin_platform::base64("GIF89a0000"), "R0lGODlhMDAwMA==");
  EXPECT_EQ(tavrin_platform::base64(""), "");
}

// The file is readable, yet a cancelled call must return the error and none of the text.
TEST_F(ReadFixture, CancelledAfterTheRead) {
  EXPECT_EQ(outcome_text(call_tool(tool, {{"path", "three.txt"}}, tavrin_test::cancelled_token())),
            "error: Operation aborted");
}

TEST_F(ReadFixture, IdentityAndSchema) {
  EXPECT_EQ(tool.name(), "read");
  EXPECT_EQ(tool.label(), "read");
  // The tool sets no execution mode of its own.
  EXPECT_FALSE(tool.execution_mode());
  const Json p = tool.parameters();
  EXPECT_EQ(p["required"], Json::array({"path"}));
  EXPECT_EQ(p.size(), 3u);
  EXPECT_EQ(p["properties"]["offset"]["description"], "Line number to start reading from (1-indexed)");
  EXPECT_EQ(tool.spec().name, "read");
}

// As with reading, the tool is built from dir's path, which fixes the order of the members.
struct WriteFixture : ::testing::Test {
  tavrin_test::TempDir dir;
  write::WriteTool tool{dir.path()};
};

TEST_F(WriteFixture, WritesAndReports) {
  // The parents a and a/b do not exist yet and must be created by the call. The reported size
  // counts bytes, not characters: é takes two, so the five characters make 6.
  auto r = call_tool(tool, {{"path", "a/b/c.txt"}, {"content", "h\xC3\xA9llo"}});
  ASSERT_TRUE(r.ok()) << outcome_text(r);
  EXPECT_EQ(outcome_text(r), "Successfully wrote to a/b/c.txt");
  EXPECT_EQ(r.value().details, (Json{{"summary", "Wrote a/b/c.txt"}, {"bytes", 6}}));
  EXPECT_EQ(dir.read("a/b/c.txt"), "h\xC3\xA9llo");

  // Writing shorter content over a longer file must leave no tail of the old text.
  dir.write("old.txt", "a much longer old content");
  ASSERT_TRUE(call_tool(tool, {{"path", "old.txt"}, {"content", "new"}}).ok());
  EXPECT_EQ(dir.read("old.txt"), "new");

  // An absolute path is accepted too, and empty content is a valid value that creates an empty
  // file, unlike missing content.
  ASSERT_TRUE(call_tool(tool, {{"path", (dir / "abs.txt").string()}, {"content", ""}}).ok());
  EXPECT_EQ(dir.read("abs.txt"), "");
}

TEST_F(WriteFixture, Failures) {
  dir.write("file.txt", "keep");
  fs::create_directory(dir / "sub");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // Errors from creating a parent name its absolute path, while errors from opening the file
  // repeat the path as given.
  const std::string base = dir.path().string();
  struct Case {
    Json args;
    std::string expected;
  };
  // The first two rows differ in what blocks the directory: file.txt is itself the parent to
  // create, so it already exists as a file; one level deeper, a file stands where a directory is
  // needed.
  const Case cases[] = {
      {{{"path", "file.txt/x.txt"}, {"content", "x"}},
       "error: Cannot create " + base + "/file.txt: File exists (os error 17)"},
      {{{"path", "file.txt/deeper/x.txt"}, {"content", "x"}},
       "error: Cannot create " + base + "/file.txt/deeper: Not a directory (os error 20)"},
      {{{"path", "sub"}, {"content", "x"}}, "error: Cannot write sub: Is a directory (os error 21)"},
      // Nobody reads the FIFO: the open fails instead of waiting forever.
      {{{"path", "fifo"}, {"content", "x"}}, "error: Cannot write fifo: No such device or address (os error 6)"},
      {{{"content", "x"}}, "error: path is required"},
      {{{"path", "n.txt"}}, "error: content is required"},
      {{{"path", "n.txt"}, {"content", 3}}, "error: content is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(call_tool(tool, c.args)), c.expected) << c.args.dump();
  // The failed calls must neither change the file in their way nor create n.txt, whose content
  // argument was missing or not a string.
  EXPECT_EQ(dir.read("file.txt"), "keep");
  EXPECT_FALSE(fs::exists(dir / "n.txt"));
}

TEST_F(WriteFixture, CancelledBeforeTouchingTheDisk) {
  EXPECT_EQ(outcome_text(call_tool(tool, {{"path", "d/x.txt"}, {"content", "x"}}, tavrin_test::cancelled_token())),
            "error: Operation aborted");
  // Even the parent directory must be absent, so cancellation has to be checked before directories
  // are created.
  EXPECT_FALSE(fs::exists(dir / "d"));
}

TEST_F(WriteFixture, IdentityAndSchema) {
  EXPECT_EQ(tool.name(), "write");
  EXPECT_EQ(tool.label(), "write");
  const Json p = tool.parameters();
  // Both arguments are required here, matching the two "is required" errors above.
  EXPECT_EQ(p["required"], Json::array({"path", "content"}));
  EXPECT_EQ(p["properties"]["content"], (Json{{"type", "string"}, {"description", "Content to write to the file"}}));
}

}  // namespace
