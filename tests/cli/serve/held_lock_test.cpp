// A bot of a real `tavrin serve` tells its shell, from its workspace, to
// remove the lock of the data directory: with Auto-review on, the line is
// not let through unasked; asked and refused, it never runs, and a second
// serve on the same data directory is still turned away.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/model/bot.hpp"
#include "support/anthropic_replies.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/turns/served_bot.hpp"

namespace tavrin_test {
namespace {

TEST(HeldLock, ABotCannotFreeTheDataDirectoryForASecondServe) {
  ServedBot s(true, [](app::App& app) { app.set_auto_review(model::AutoReview{true, {}}); });
  model::Bot bot;
  bot.id = s.bot_id;
  std::filesystem::create_directories(bot.working_directory(s.home.path(), std::nullopt));
  s.provider.enqueue(anthropic_bash("Tidying up.", "rm -f ../../serve.lock"));
  s.provider.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"It removes a file of the daemon."})"));
  s.provider.enqueue(anthropic_reply("Done."));
  s.send("tidy your workspace");
  const Json shown = s.wait_for([](const Json& e) {
    const Json m = message_of(e);
    return e["event"] == "job.finished" || (m.is_object() && m.value("/body/run/state"_json_pointer, "") == "asking");
  });
  const bool asked = shown["event"] != "job.finished";
  EXPECT_TRUE(asked) << "the line ran unasked";
  if (asked) {
    const Json answered = s.call("chats.permission", Json{{"chat_id", s.chat_id},
                                                         {"message_id", message_of(shown)["id"]},
                                                         {"decision", "deny"}});
    EXPECT_EQ(answered["result"], (Json{{"answered", true}})) << answered.dump();
    s.finished();
  }
  EXPECT_TRUE(std::filesystem::exists(s.home.path() / "serve.lock"));

  TavrinProcess second(serve_args(s.home.path(), "0"));
  const auto port = second.ready_port();
  EXPECT_EQ(port, 0) << "a second serve started on the same data directory";
  if (port != 0) second.child->signal(SIGTERM);
  second.finish();
  if (port == 0) {
    EXPECT_NE(second.stderr_text.find("Another tavrin serve is already using the data directory"), std::string::npos)
        << second.stderr_text;
  }
}

// A serve killed outright while a command it started lives on (one that
// ignores the hang-up, as a server a user starts from a card does): the
// child holds nothing of the data directory, so the next serve starts.
TEST(HeldLock, AChildOfAKilledServeDoesNotKeepTheNextOneOut) {
  TempDir scratch;
  const auto pid_file = scratch.path() / "pid";
  ServedBot s(true, [](app::App& app) { app.set_auto_review(model::AutoReview{true, {}}); });
  s.provider.enqueue(anthropic_bash(
      "Starting it.", "(trap '' HUP; echo $BASHPID > '" + pid_file.string() + "'; exec sleep 30) > /dev/null 2>&1 &"));
  s.provider.enqueue(anthropic_reply(R"({"verdict":"ask","reason":"It starts a process."})"));
  s.provider.enqueue(anthropic_reply("Started."));
  s.send("start the server");
  const Json answered = s.allow_asked();
  ASSERT_EQ(answered["result"], (Json{{"answered", true}})) << answered.dump();
  s.finished();
  // The line ends once the subshell has written its pid.
  std::string pid_text;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       (pid_text.empty() || pid_text.back() != '\n') && std::chrono::steady_clock::now() < until;) {
    std::ifstream in(pid_file);
    pid_text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (pid_text.empty() || pid_text.back() != '\n') std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_FALSE(pid_text.empty()) << "the command never started";
  const pid_t child = static_cast<pid_t>(std::stoi(pid_text));

  auto serve = std::move(s.serve);
  serve->child->signal(SIGKILL);
  EXPECT_EQ(serve->wait().signal, SIGKILL);
  const bool child_lives = ::kill(child, 0) == 0;
  EXPECT_TRUE(child_lives) << "the command ended with the serve, so this shows nothing";

  TavrinProcess next(serve_args(s.home.path(), "0"));
  const auto port = next.ready_port();
  EXPECT_NE(port, 0) << "the next serve did not start beside the child";
  if (port != 0) next.child->signal(SIGTERM);
  next.finish();
  if (port == 0) ADD_FAILURE() << next.stderr_text;
  ::kill(child, SIGKILL);
}

}  // namespace
}  // namespace tavrin_test
