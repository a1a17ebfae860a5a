/*
 * Follows a real child process through a probe, from running to killed to reaped, and checks that
 * process 1 counts as alive whoever runs the tests. The parser tests start no process: they tell
 * an absent command from `serve` with its own options.
 */
#include <signal.h>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "cli/commands/command_line.hpp"
#include "cli/serve/serve.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"

namespace {

using tavrin_platform::child_process::Child;

TEST(ProcessProbe, SeesAProcessEnd) {
  tavrin_platform::child_process::SpawnOptions options;
  options.program = "/bin/sleep";
  options.args = {"1000"};
  std::error_code ec;
  auto child = Child::spawn(tavrin_test::runtime().executor(), options, ec);
  ASSERT_TRUE(child) << ec.message();
  tavrin::serve::ProcessProbe probe(child->pid());
  EXPECT_TRUE(probe.alive());
  child->signal(SIGKILL);
  // This waits for the end without reaping, so the pid still exists as a zombie and `kill(pid, 0)`
  // would still succeed on it.
  tavrin_test::run_boxed(child->wait_exit());
  // Ended but not yet reaped: already gone for the probe.
  EXPECT_FALSE(probe.alive());
  child->reap();
  EXPECT_FALSE(probe.alive());
}

TEST(ProcessProbe, ProcessOfAnotherUserCountsAsAlive) {
  // Process 1 belongs to root; when the tests run as root it is alive anyway.
  tavrin::serve::ProcessProbe init(1);
  EXPECT_TRUE(init.alive());
}

TEST(CommandLine, NoCommandMeansServeWithoutOptions) {
  auto parsed = tavrin::command_line::parse({});
  ASSERT_TRUE(parsed.cli);
  EXPECT_FALSE(parsed.cli->command);
  // `--port` stands before the command and belongs to the whole command line; the other two belong
  // to `serve`.
  auto serve = tavrin::command_line::parse({"--port", "0", "serve", "--parent-pid", "42", "--ready-stdout"});
  ASSERT_TRUE(serve.cli);
  EXPECT_EQ(serve.cli->port, 0);
  const auto& command = std::get<tavrin::command_line::Serve>(*serve.cli->command);
  EXPECT_EQ(command.parent_pid, 42u);
  EXPECT_TRUE(command.ready_stdout);
}

}  // namespace
