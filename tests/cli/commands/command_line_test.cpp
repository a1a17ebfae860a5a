#include "cli/commands/command_line.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/cli/env_guard.hpp"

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

// The exit status of a parse and the first line it wrote to standard error.
std::pair<int, std::string> refused(const std::vector<std::string>& args) {
  std::ostringstream err;
  auto* saved = std::cerr.rdbuf(err.rdbuf());
  const auto p = cl::parse(args);
  std::cerr.rdbuf(saved);
  const std::string text = err.str();
  return {p.cli ? -1 : p.exit_code, text.substr(0, text.find('\n'))};
}

TEST(CommandLine, ErrorsSayWhatIsWrongAndExitWithTwo) {
  const std::string kinds = "deepseek, anthropic, opencode, opencode-go, chatgpt, grok";
  struct Case {
    std::vector<std::string> args;
    std::string said;
  };
  const std::vector<Case> cases = {
      {{"--port", "70000", "status"}, "--port must be a number from 0 to 65535"},
      {{"--port", "port", "status"}, "--port must be a number from 0 to 65535"},
      {{"status", "--port", "-1"}, "--port must be a number from 0 to 65535"},
      {{"--port", "0x1F", "status"}, "--port must be a number from 0 to 65535"},
      {{"--port", "", "status"}, "--port must be a number from 0 to 65535"},
      {{"--port=99999999999999999999999", "status"}, "--port must be a number from 0 to 65535"},
      {{"--port", "1", "--port", "2", "status"}, "--port was given twice"},
      {{"--port", "1", "status", "--port", "2"}, "--port was given twice"},
      {{"--home", "a", "--home", "b", "--home", "c", "status"}, "--home was given 3 times"},
      {{"status", "--port"}, "--port needs a value: `--port PORT`"},
      {{"--home"}, "--home needs a value: `--home HOME`"},
      {{"serve", "--parent-pid", "4294967296"}, "--parent-pid must be a number from 0 to 4294967295"},
      {{"serve", "--parent-pid", "+3"}, "--parent-pid must be a number from 0 to 4294967295"},
      {{"serve", "--parent-pid", "1", "--parent-pid", "2"}, "--parent-pid was given twice"},
      {{"serve", "--parent-pid"}, "--parent-pid needs a value: `--parent-pid PARENT_PID`"},
      {{"identity", "new", "--name", "a", "--name", "b"}, "--name was given twice"},
      {{"identity", "restore", "--name"}, "--name needs a value: `--name NAME`"},
      {{"pair", "--name", "a", "--name", "b"}, "--name was given twice"},
      {{"provider", "set", "deepseek", "--base-url"}, "--base-url needs a value: `--base-url BASE_URL`"},
      {{"provider", "set", "deepseek", "--base-url", "a", "--base-url", "b"}, "--base-url was given twice"},
      {{"--bogus", "status"}, "Unknown option --bogus"},
      {{"status", "--bogus=1"}, "Unknown option --bogus"},
      {{"identity", "new", "-x"}, "Unknown option -x"},
      {{"identity", "--name", "n"}, "Unknown option --name"},
      {{"nonsense"}, "Unknown command nonsense. Use one of: serve, identity, pair, provider, status, doctor"},
      {{"identity"}, "`tavrin identity` needs one of: new, restore, show"},
      {{"identity", "bogus"}, "Unknown identity command bogus. Use one of: new, restore, show"},
      {{"provider"}, "`tavrin provider` needs one of: set, remove, list"},
      {{"provider", "set"}, "`tavrin provider set` needs the provider: one of " + kinds},
      {{"provider", "remove"}, "`tavrin provider remove` needs the provider: one of " + kinds},
      {{"identity", "show", "extra"}, "The following argument was not expected: extra"},
      {{"pair", "a", "b"}, "The following argument was not expected: b"},
  };
  for (const auto& c : cases) {
    const auto [status, said] = refused(c.args);
    EXPECT_EQ(status, 2) << c.said;
    EXPECT_EQ(said, c.said);
  }
}

TEST(CommandLine, ThePortVariableIsReadLikeTheOption) {
  tavrin_test::EnvGuard env;
  env.set("TAVRIN_PORT", "70000");
  EXPECT_EQ(refused({"status"}), (std::pair<int, std::string>{2, "TAVRIN_PORT must be a number from 0 to 65535"}));
  // The option wins over the variable, which is then not read at all.
  EXPECT_EQ(cl::parse({"--port", "5", "status"}).cli->port, 5);
  EXPECT_EQ(refused({"--port=x", "status"}), (std::pair<int, std::string>{2, "--port must be a number from 0 to 65535"}));
  env.set("TAVRIN_PORT", "0017");
  EXPECT_EQ(cl::parse({"status"}).cli->port, 17);
}

TEST(CommandLine, NumbersAreDecimal) {
  EXPECT_EQ(cl::parse({"--port", "017", "status"}).cli->port, 17);
  EXPECT_EQ(cl::parse({"--port", "65535", "status"}).cli->port, 65535);
  EXPECT_EQ(std::get<cl::Serve>(parsed({"serve", "--parent-pid", "0010"})).parent_pid, 10u);
  EXPECT_EQ(std::get<cl::Serve>(parsed({"serve", "--parent-pid", "4294967295"})).parent_pid, 4294967295u);
}

}  // namespace
