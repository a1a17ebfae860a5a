/*
 * Checks which tools a coding tool set holds and in what order, and that tools built for a
 * directory resolve relative paths against it. The second test runs the tools through call_tool on
 * one file on disk, so each call depends on what the calls before it left there.
 */
#include "agent/tools/tool_sets.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "support/temp_dir.hpp"
#include "tool_call.hpp"

using namespace tavrin_agent;
using namespace tavrin_agent::tools;
using tavrin_platform::Json;
using tavrin_test::call_tool;
using tavrin_test::outcome_text;

namespace {

// A session store that keeps nothing and finds nothing. That is enough here, because no test calls
// one of the bash tools.
struct NoSessions : bash_session::BashSessions {
  void insert(const std::string&, std::shared_ptr<bash_session::BashSession>) override {}
  std::shared_ptr<bash_session::BashSession> get(const std::string&) override { return nullptr; }
  void remove(const std::string&) override {}
};

std::vector<std::string> names_of(const ToolSet& set) {
  std::vector<std::string> out;
  for (const auto& t : set) out.push_back(t->name());
  return out;
}

TEST(ToolSets, NamesInOrder) {
  auto set = coding_tools_with_sessions("/nonexistent/dir", std::make_shared<NoSessions>());
  EXPECT_EQ(names_of(set), (std::vector<std::string>{"read", "write", "edit", "bash", "grep", "find", "ls",
                                                     "bash_input", "bash_output"}));
  // with_bash is handed a ready bash tool and no session store, and its set lacks bash_input and
  // bash_output.
  EXPECT_EQ(names_of(with_bash(bash::BashTool("/w"), "/w")),
            (std::vector<std::string>{"read", "write", "edit", "bash", "grep", "find", "ls"}));
}

TEST(ToolSets, RelativePathsResolveAgainstTheSetsDirectory) {
  tavrin_test::TempDir dir;
  auto set = coding_tools_with_sessions(dir.path(), std::make_shared<NoSessions>());
  std::map<std::string, std::shared_ptr<tool::Tool>> by_name;
  for (const auto& t : set) by_name[t->name()] = t;
  ASSERT_TRUE(call_tool(*by_name["write"], {{"path", "sub/notes.txt"}, {"content", "one\n"}}).ok());
  EXPECT_EQ(dir.read("sub/notes.txt"), "one\n");
  ASSERT_TRUE(call_tool(*by_name["edit"], {{"path", "sub/notes.txt"}, {"oldText", "one"}, {"newText", "two"}}).ok());
  // The edit replaces only the matched text, so the line feed that "write" put after it is still
  // there.
  EXPECT_EQ(outcome_text(call_tool(*by_name["read"], {{"path", "sub/notes.txt"}})), "two\n");
  EXPECT_EQ(outcome_text(call_tool(*by_name["ls"], {{"path", "sub"}})), "notes.txt");
  // find and grep name the file relative to the "path" they were given, not to the directory of
  // the set.
  EXPECT_EQ(outcome_text(call_tool(*by_name["find"], {{"pattern", "*.txt"}, {"path", "sub"}})), "notes.txt");
  EXPECT_EQ(outcome_text(call_tool(*by_name["grep"], {{"pattern", "two"}, {"path", "sub"}})), "notes.txt:1: two");
}

}  // namespace
