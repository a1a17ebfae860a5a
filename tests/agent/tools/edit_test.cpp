/*
 * Checks the edit tool from the inside out: parse_edits reads the JSON arguments, apply_edits
 * replaces passages in a text, edit_file_bytes adds line endings, the byte order mark and invalid
 * UTF-8, and EditTool does the work on files in a temporary directory. The inner steps are tested
 * with tables of inputs and expected results. The edits of one call are located in the original
 * text, so their order does not matter and overlapping ones are an error.
 */
#include "agent/tools/edit.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"
#include "tool_call.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools::edit;
using tavrin_platform::Json;
using tavrin_test::call_tool;
using tavrin_test::outcome_text;
namespace fs = std::filesystem;

namespace {

// Ends just before the searched text, so a case appends its own oldText to get the full message.
const char* const kNotFound =
    "Could not find oldText in f.txt. The text must match exactly, including whitespace and indentation.\n"
    "Searched for:\n";

TEST(EditParse, EditsFromEveryAcceptedShape) {
  struct Case {
    Json args;
    std::vector<Edit> expected;
  };
  // The edits may come as a list, a single object, or either of these as a JSON string, and a pair
  // at the top level is added after the list. An entry that lacks a field is dropped and the rest
  // are kept, so the caller sees an empty list only when no entry was usable.
  const Case cases[] = {
      {{{"edits", {{{"oldText", "a"}, {"newText", "b"}}, {{"oldText", "c"}, {"newText", "d"}}}}},
       {{"a", "b"}, {"c", "d"}}},
      {{{"edits", R"([{"oldText":"a","newText":"b"}])"}}, {{"a", "b"}}},
      {{{"edits", R"({"oldText":"a","newText":"b"})"}}, {{"a", "b"}}},
      {{{"edits", "not json"}}, {}},
      {{{"edits", {{"oldText", "a"}, {"newText", "b"}}}}, {{"a", "b"}}},
      {{{"edits", {{{"old_text", "a"}, {"new_text", "b"}}}}}, {{"a", "b"}}},
      // A present "oldText" that is not a string is not replaced by "old_text".
      {{{"edits", {{{"oldText", 1}, {"old_text", "a"}, {"newText", "b"}}}}}, {}},
      {{{"edits", {{{"oldText", "a"}}, {{"oldText", "c"}, {"newText", "d"}}}}}, {{"c", "d"}}},
      {{{"edits", nullptr}}, {}},
      {{{"edits", {{{"oldText", "a"}, {"newText", "b"}}}}, {"oldText", "top"}, {"newText", "level"}},
       {{"a", "b"}, {"top", "level"}}},
      {{{"old_text", "x"}, {"new_text", "y"}}, {{"x", "y"}}},
      {Json::object(), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_edits(c.args), c.expected) << c.args.dump();
}

TEST(EditApply, SpansMessagesAndFirstChangedLine) {
  struct Case {
    std::string content;
    std::vector<Edit> edits;
    std::string expected;  // new text, or "error: ..."
    // Counted from 1, and compared only when the edit succeeds; error cases leave it at 0.
    std::size_t first_line = 0;
  };
  // "aa" is found once in "aaa" but twice in "aaaa", as matches are counted without overlap. Edits
  // that merely touch, like "ab" and "cd", are fine. The first changed line follows from the
  // position and not from the order given: "three" then "one" yields 1. With two bad edits, the
  // earlier one is reported, so the empty oldText after "zz" goes unmentioned.
  const Case cases[] = {
      {"one\ntwo\nthree\n", {{"two", "2"}}, "one\n2\nthree\n", 2},
      {"one\ntwo\nthree\n", {{"three", "3"}, {"one", "1"}}, "1\ntwo\n3\n", 1},
      {"abcd", {{"ab", "X"}, {"cd", "Y"}}, "XY", 1},
      {"aaa", {{"aa", "b"}}, "ba", 1},
      {"aaaa", {{"aa", "b"}}, "error: Found 2 occurrences of oldText in f.txt. It must be unique; include more "
                              "surrounding context.\nSearched for:\naa"},
      {"x\ny\n", {{"y\r\n", "z\r\n"}}, "x\nz\n", 2},
      {"keep\ngone\n", {{"gone\n", ""}}, "keep\n", 2},
      {"abc", {{"zz", "y"}}, std::string("error: ") + kNotFound + "zz"},
      {"abc", {{"", "y"}}, "error: Could not edit file: f.txt. oldText must not be empty."},
      {"abc", {{"zz", "y"}, {"", "y"}}, std::string("error: ") + kNotFound + "zz"},
      {"abcdef", {{"abcd", "1"}, {"cdef", "2"}},
       "error: Overlapping edits in f.txt. Merge edits that touch the same region into one."},
      {"abcdef", {{"ab", "1"}, {"ab", "2"}},
       "error: Overlapping edits in f.txt. Merge edits that touch the same region into one."},
  };
  for (const auto& c : cases) {
    auto r = apply_edits(c.content, c.edits, "f.txt");
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(r.ok()) << c.content;
      // The prefix is added back so that the table can keep both kinds of outcome in one field.
      EXPECT_EQ("error: " + r.error(), c.expected);
    } else {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(r.value().text, c.expected);
      EXPECT_EQ(r.value().first_changed_line, c.first_line) << c.content;
    }
  }
}

TEST(EditBytes, LineEndingsMarkAndInvalidBytes) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<Edit> edits;
    std::string expected;
  };
  // The more frequent line ending wins and the whole file is written with it. Three CRLF against
  // three LF is a tie, which goes to LF, so lines the edit never touched change too. A lone CR
  // also counts as a line ending and is converted. For matching, an invalid byte reads as U+FFFD,
  // so a needle with that character can find it: "a\xC3(" is replaced and the "b" stays.
  const Case cases[] = {
      {"crlf, lf needle", "a\r\nb\r\nc\r\n", {{"b\nc", "B\nC\nD"}}, "a\r\nB\r\nC\r\nD\r\n"},
      {"crlf, crlf needle", "a\r\nb\r\nc\r\n", {{"b\r\nc", "X"}}, "a\r\nX\r\n"},
      {"tie is lf style", "1\r\n2\r\n3\r\n4\n5\n6\n", {{"6", "six"}}, "1\n2\n3\n4\n5\nsix\n"},
      {"lone cr in lf file", "a\rb\nc\n", {{"c", "C"}}, "a\nb\nC\n"},
      {"lone cr in crlf file", "a\rb\r\nc\r\n", {{"c", "C"}}, "a\r\nb\r\nC\r\n"},
      {"bom kept", bom + "x = 1\n", {{"x", "y"}}, bom + "y = 1\n"},
      {"bom with crlf", bom + "x\r\ny\r\n", {{"y", "z\nw"}}, bom + "x\r\nz\r\nw\r\n"},
      // Bytes that are not UTF-8 outside the edited passage survive.
      {"latin-1 elsewhere", "caf\xE9\nname = old\n\xFF\xFE tail\n", {{"old", "new"}},
       "caf\xE9\nname = new\n\xFF\xFE tail\n"},
      {"invalid inside the passage", "a\xC3(b\n", {{"a\xEF\xBF\xBD(", "ok"}}, "okb\n"},
      {"invalid next to the passage", "\xF0\x9F\x98x\xE2\x82", {{"x", "y"}}, "\xF0\x9F\x98y\xE2\x82"},
      {"valid multibyte", "\xC3\xA9t\xC3\xA9\n", {{"t", "T"}}, "\xC3\xA9T\xC3\xA9\n"},
  };
  for (const auto& c : cases) {
    auto r = edit_file_bytes(c.bytes, c.edits, "f.txt");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value().text, c.expected) << c.name;
  }
  // The mark itself cannot be matched.
  auto mark = edit_file_bytes(bom + "x\n", {{bom + "x", "y"}}, "f.txt");
  ASSERT_FALSE(mark.ok());
  EXPECT_TRUE(mark.error().starts_with("Could not find oldText in f.txt.")) << mark.error();
}

struct EditFixture : ::testing::Test {
  // Declared before the tool, which is built from its path; each test gets a fresh directory.
  tavrin_test::TempDir dir;
  EditTool tool{dir.path()};
};

TEST_F(EditFixture, ResultAndDetails) {
  dir.write("f.txt", "one\ntwo\nthree\nfour\n");
  // The edits are given bottom up, yet first_changed_line below is 2, the topmost change.
  auto r = call_tool(tool, {{"path", "f.txt"},
                            {"edits", {{{"oldText", "four"}, {"newText", "4"}}, {{"oldText", "two"}, {"newText", "2"}}}}});
  ASSERT_TRUE(r.ok()) << outcome_text(r);
  EXPECT_EQ(outcome_text(r), "Successfully replaced 2 block(s) in f.txt.");
  EXPECT_EQ(r.value().details, (Json{{"summary", "Edited f.txt"}, {"first_changed_line", 2}, {"blocks", 2}}));
  EXPECT_FALSE(r.value().terminate);
  EXPECT_EQ(dir.read("f.txt"), "one\n2\nthree\n4\n");
}

TEST_F(EditFixture, CrlfBomAndLatin1FilesOnDisk) {
  // \xE9, \x80 and \x81 are not valid UTF-8 here and must reach the disk unchanged. The line feed
  // inside the new text becomes CRLF like the rest of the file.
  const std::string original = "\xEF\xBB\xBFr\xE9sum\xE9\r\nline two\r\n\x80\x81\r\n";
  dir.write("f.txt", original);
  auto r = call_tool(tool, {{"path", "f.txt"}, {"oldText", "line two"}, {"newText", "line 2\nline 3"}});
  ASSERT_TRUE(r.ok()) << outcome_text(r);
  EXPECT_EQ(dir.read("f.txt"), "\xEF\xBB\xBFr\xE9sum\xE9\r\nline 2\r\nline 3\r\n\x80\x81\r\n");
}

TEST_F(EditFixture, FailuresLeaveTheFileAlone) {
  dir.write("f.txt", "alpha\nbeta\nbeta\n");
  fs::create_directory(dir / "sub");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  struct Case {
    Json args;
    std::string expected;
  };
  const Json one = {{{"oldText", "alpha"}, {"newText", "A"}}};
  // The FIFO has no writer and /dev/zero has no end, so a tool that simply opened and read them
  // would hang; they must be refused by their kind. In the other cases the error has to come
  // before anything is written.
  const Case cases[] = {
      {{{"edits", one}}, "error: path is required"},
      {{{"path", "f.txt"}}, "error: Edit tool input is invalid. edits must contain at least one replacement."},
      {{{"path", "f.txt"}, {"edits", {{{"oldText", "alpha"}}}}},
       "error: Edit tool input is invalid. edits must contain at least one replacement."},
      {{{"path", "f.txt"}, {"edits", {{{"oldText", "beta"}, {"newText", "B"}}}}},
       "error: Found 2 occurrences of oldText in f.txt. It must be unique; include more surrounding "
       "context.\nSearched for:\nbeta"},
      {{{"path", "f.txt"}, {"edits", {{{"oldText", "gamma"}, {"newText", "G"}}}}},
       "error: Could not find oldText in f.txt. The text must match exactly, including whitespace and "
       "indentation.\nSearched for:\ngamma"},
      {{{"path", "nope.txt"}, {"edits", one}},
       "error: Could not edit file: nope.txt. No such file or directory (os error 2)."},
      {{{"path", "sub"}, {"edits", one}}, "error: Could not edit file: sub. Is a directory (os error 21)."},
      {{{"path", "fifo"}, {"edits", one}}, "error: Could not edit file: fifo. Not a regular file."},
      {{{"path", "/dev/zero"}, {"edits", one}}, "error: Could not edit file: /dev/zero. Not a regular file."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome_text(call_tool(tool, c.args)), c.expected) << c.args.dump();
  // The edit itself is valid, so only the cancelled token keeps it from being made.
  EXPECT_EQ(outcome_text(call_tool(tool, {{"path", "f.txt"}, {"edits", one}}, tavrin_test::cancelled_token())),
            "error: Operation aborted");
  EXPECT_EQ(dir.read("f.txt"), "alpha\nbeta\nbeta\n");
}

TEST_F(EditFixture, EditsThroughASymbolicLink) {
  dir.write("target.txt", "x\n");
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  ASSERT_TRUE(call_tool(tool, {{"path", "link.txt"}, {"oldText", "x"}, {"newText", "y"}}).ok());
  EXPECT_EQ(dir.read("target.txt"), "y\n");
  // Writing a new file and renaming it over the given path would have replaced the link with a
  // regular file.
  EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
}

TEST_F(EditFixture, Schema) {
  EXPECT_EQ(tool.name(), "edit");
  const Json p = tool.parameters();
  // The schema announces only the list form; the other shapes that parse_edits accepts are not
  // declared as required.
  EXPECT_EQ(p["required"], Json::array({"path", "edits"}));
  EXPECT_EQ(p["properties"]["edits"]["items"]["required"], Json::array({"oldText", "newText"}));
  EXPECT_EQ(p["properties"]["edits"]["items"]["properties"]["newText"]["description"],
            "Replacement text for this targeted edit.");
}

}  // namespace
