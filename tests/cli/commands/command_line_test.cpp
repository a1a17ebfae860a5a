#include "cli/commands/command_line.hpp"

#include <gtest/gtest.h>

namespace {

namespace cl = tavrin::command_line;

cl::Command parsed(std::vector<std::string> args) {
  auto p = cl::parse(args);
  if (!p.cli || !p.cli->command) throw std::runtime_error("no command");
  return *p.cli->command;
}

TEST(CommandLine, OneShotCommands) {
  const auto restore = std::get<cl::IdentityRestore>(parsed({"identity", "restore", "abcd", "efgh", "--name", "n"}));
  EXPECT_EQ(restore.phrase, (std::vector<std::string>{"abcd", "efgh"}));
  EXPECT_EQ(restore.name, "n");
  EXPECT_TRUE(std::get<cl::IdentityRestore>(parsed({"identity", "restore"})).phrase.empty());
  EXPECT_FALSE(std::get<cl::IdentityNew>(parsed({"identity", "new"})).name);
  const auto join = std::get<cl::Pair>(parsed({"pair", "tavrin://pair?x", "--name", "laptop"}));
  EXPECT_EQ(join.pairing_string, "tavrin://pair?x");
  EXPECT_EQ(join.name, "laptop");
  EXPECT_FALSE(std::get<cl::Pair>(parsed({"pair"})).pairing_string);
  const auto set = std::get<cl::ProviderSet>(parsed({"provider", "set", "opencode-go", "--base-url", "https://b"}));
  EXPECT_EQ(set.kind, "opencode-go");
  EXPECT_FALSE(set.api_key);
  EXPECT_EQ(set.base_url, "https://b");
  EXPECT_EQ(std::get<cl::ProviderRemove>(parsed({"provider", "remove", "x"})).kind, "x");
  EXPECT_TRUE(std::holds_alternative<cl::ProviderList>(parsed({"provider", "list"})));
  EXPECT_TRUE(std::holds_alternative<cl::Status>(parsed({"status"})));
  EXPECT_TRUE(std::holds_alternative<cl::Doctor>(parsed({"doctor"})));
  EXPECT_TRUE(std::holds_alternative<cl::IdentityShow>(parsed({"identity", "show"})));
}

TEST(CommandLine, GlobalOptionsGoBeforeOrAfterTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string home;
    std::optional<std::uint16_t> port;
  };
  const std::vector<Case> cases = {
      {{"--home", "h", "--port", "7", "status"}, "h", 7},
      {{"status", "--home", "h", "--port", "7"}, "h", 7},
      {{"--home", "h", "serve", "--port", "0", "--ready-stdout"}, "h", 0},
      {{"identity", "new", "--name", "n", "--home", "h"}, "h", std::nullopt},
      {{"provider", "set", "deepseek", "--port", "9", "k"}, "", 9},
      {{"pair", "--home", "h", "tavrin://pair?x"}, "h", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto p = cl::parse(c.args);
    ASSERT_TRUE(p.cli) << c.args.front();
    EXPECT_EQ(p.cli->home.value_or("").string(), c.home) << c.args.front();
    EXPECT_EQ(p.cli->port, c.port) << c.args.front();
  }
  const auto serve = std::get<cl::Serve>(parsed({"serve", "--port", "0", "--ready-stdout", "--parent-pid", "3"}));
  EXPECT_TRUE(serve.ready_stdout);
  EXPECT_EQ(serve.parent_pid, 3u);
  EXPECT_EQ(std::get<cl::ProviderSet>(parsed({"provider", "set", "deepseek", "--port", "9", "k"})).api_key, "k");
  EXPECT_EQ(std::get<cl::IdentityRestore>(parsed({"identity", "restore", "a", "--home", "h", "b"})).phrase,
            (std::vector<std::string>{"a", "b"}));
}

TEST(CommandLine, TextThatIsNotUtf8IsAnError) {
  for (const auto& args :
       {std::vector<std::string>{"identity", "new", "--name", "Box\xc3"}, {"--home", "\xff", "status"},
        {"status", "--home", "a\xed\xa0\x80"}, {"pair", "\xc0\xaf"}}) {
    EXPECT_EQ(cl::parse(args).exit_code, 2) << args.back();
  }
  EXPECT_EQ(std::get<cl::IdentityNew>(parsed({"identity", "new", "--name", "Bo\xc3\xaete"})).name, "Bo\xc3\xaete");
}

TEST(CommandLine, ErrorsExitWithTwo) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"identity"}, {"provider"}, {"provider", "set"}, {"provider", "remove"},
        {"identity", "show", "extra"}, {"pair", "a", "b"}}) {
    EXPECT_EQ(cl::parse(args).exit_code, 2) << args.size();
  }
}

}  // namespace
