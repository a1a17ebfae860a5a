// A real `tavrin serve` told to quit in each way a desktop ends it (SIGTERM,
// SIGINT, SIGHUP, its parent going away) while a bot's reply streams,
// while the model is still thinking, and while a command runs on its card.
// Each time no process the daemon started outlives it, and after a restart
// no message is left thinking or streaming and no card is left running.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/record.hpp"
#include "support/anthropic_replies.hpp"
#include "support/process_tree.hpp"
#include "support/tavrin_process.hpp"
#include "tests/cli/turns/served_bot.hpp"

namespace tavrin_test {
namespace {

// A command's card can show "running" before its shell has started it:
// CommandStarting quits at that sight, Command once the command runs.
enum class Work { Streaming, Thinking, CommandStarting, Command };
enum class Quit { Term, Interrupt, Hangup, ParentGone };

const char* work_name(Work w) {
  switch (w) {
    case Work::Streaming: return "Streaming";
    case Work::Thinking: return "Thinking";
    case Work::CommandStarting: return "CommandStarting";
    case Work::Command: return "Command";
  }
  return "";
}

const char* quit_name(Quit q) {
  switch (q) {
    case Quit::Term: return "Term";
    case Quit::Interrupt: return "Interrupt";
    case Quit::Hangup: return "Hangup";
    case Quit::ParentGone: return "ParentGone";
  }
  return "";
}

int signal_of(Quit q) {
  switch (q) {
    case Quit::Term: return SIGTERM;
    case Quit::Interrupt: return SIGINT;
    case Quit::Hangup: return SIGHUP;
    case Quit::ParentGone: return 0;
  }
  return 0;
}

// The process the daemon is told is its parent: it only waits, until the
// test ends it.
class StandInParent {
 public:
  StandInParent() {
    pid_ = ::fork();
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~StandInParent() { end(); }
  pid_t pid() const { return pid_; }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
  }

 private:
  pid_t pid_ = 0;
};

// A reply that stops inside the model's thinking.
ScriptedResponse stalled_thinking() {
  std::vector<std::string> events = anthropic_events({}, {}, false);
  // In place of the text block the start gave: a thinking one.
  events.resize(1);
  events.push_back(sse_event(
      "content_block_start",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})"));
  events.push_back(sse_event(
      "content_block_delta",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Let me look."}})"));
  auto r = ScriptedResponse::sse(std::move(events));
  r.stall_after_body = true;
  return r;
}

// A command no other test runs: a sleep of its own length.
std::string own_sleep() {
  static int made = 0;
  return "sleep 1000." + std::to_string(::getpid()) + std::to_string(++made);
}

// Starts the work and returns once it is under way.
void begin(ServedBot& s, Work work, const std::string& command) {
  switch (work) {
    case Work::Streaming: {
      s.provider.enqueue(anthropic_stalled("Working on it.\n\nStill"));
      s.send("take your time");
      s.wait_for([](const Json& e) {
        const Json m = message_of(e);
        return m.is_object() && m["state"]["kind"] == "streaming" && m["body"]["text"] == "Working on it.";
      });
      return;
    }
    case Work::Thinking: {
      s.provider.enqueue(stalled_thinking());
      s.send("think hard");
      s.wait_for([](const Json& e) { return e["event"] == "job.thinking"; });
      return;
    }
    case Work::CommandStarting:
    case Work::Command: {
      ASSERT_NO_FATAL_FAILURE(s.start_command(command));
      if (work == Work::CommandStarting) return;
      // The command's own process, below its shell.
      (void)await_descendant(s.serve->child->pid(), command);
      ASSERT_FALSE(running(command).empty());
      return;
    }
  }
}

class QuitServe : public ::testing::TestWithParam<std::tuple<Work, Quit>> {};

TEST_P(QuitServe, LeavesNoProcessNorOpenMessage) {
  const auto [work, quit] = GetParam();
  StandInParent parent;
  std::vector<std::string> args;
  if (quit == Quit::ParentGone) args = {"--parent-pid", std::to_string(parent.pid())};
  ServedBot s(true, {}, {}, args);
  const std::string command = own_sleep();
  ASSERT_NO_FATAL_FAILURE(begin(s, work, command));

  const std::vector<pid_t> children = descendants(s.serve->child->pid());
  auto serve = std::move(s.serve);
  if (quit == Quit::ParentGone) {
    parent.end();
  } else {
    serve->child->signal(signal_of(quit));
  }
  const std::string err = read_all(serve->err.read);
  const auto status = serve->wait();
  if (quit == Quit::ParentGone) {
    EXPECT_EQ(status.code, 0) << err;
  } else {
    EXPECT_EQ(status.signal, signal_of(quit)) << err;
  }
  for (const char* report : {"AddressSanitizer", "LeakSanitizer", "runtime error"})
    EXPECT_EQ(err.find(report), std::string::npos) << report << "\n" << err;
  for (pid_t pid : children) EXPECT_TRUE(gone(pid)) << "child " << pid << " is still there: " << command_line(pid);
  // Nor one the daemon started after that look.
  EXPECT_TRUE(running(command).empty()) << command << " outlived the daemon";

  // What the quit stored: a card whose command it stopped is not shown
  // with its call still running.
  {
    auto app = load_app(s.home.path());
    for (const auto& m : app->message_page(s.chat_id, std::nullopt, 60).messages) {
      const Json j = tavrin_platform::record::to_value(m);
      if (j["body"]["kind"] != "tool" || !j["body"].contains("run")) continue;
      if (j["body"]["run"]["state"] != "stopped") continue;
      EXPECT_FALSE(j["body"]["is_running"].get<bool>()) << j.dump();
      EXPECT_EQ(j["state"]["kind"], "complete") << j.dump();
    }
  }

  // The next process shows every message ended.
  s.client.reset();
  TavrinProcess again(serve_args(s.home.path(), "0"));
  const auto port = again.ready_port();
  ASSERT_NE(port, 0) << again.ready;
  auto client = WsClient::connect(port);
  std::vector<Json> seen;
  const Json snap = request(*client, 1, "bootstrap", nullptr, seen)["result"];
  Json messages;
  for (const auto& c : snap["chats"])
    if (c["id"] == s.chat_id) messages = c["messages"];
  bool replied = false;
  bool carded = false;
  for (const auto& m : messages) {
    const std::string state = m["state"]["kind"];
    EXPECT_TRUE(state == "complete" || state == "failed") << m.dump();
    const Json body = m["body"];
    if (body["kind"] == "tool") {
      EXPECT_FALSE(body["is_running"].get<bool>()) << m.dump();
    }
    if (body.contains("run")) {
      EXPECT_NE(body["run"]["state"], "running") << m.dump();
      carded = true;
    }
    if (body.value("text", "").starts_with("Working on it.")) replied = true;
  }
  if (work == Work::Streaming) {
    EXPECT_TRUE(replied) << messages.dump();
  }
  if (work == Work::Command || work == Work::CommandStarting) {
    EXPECT_TRUE(carded) << messages.dump();
  }
  client.reset();
  again.child->signal(SIGTERM);
  again.wait();
}

INSTANTIATE_TEST_SUITE_P(Every, QuitServe,
                         ::testing::Combine(::testing::Values(Work::Streaming, Work::Thinking, Work::CommandStarting,
                                                              Work::Command),
                                            ::testing::Values(Quit::Term, Quit::Interrupt, Quit::Hangup,
                                                              Quit::ParentGone)),
                         [](const ::testing::TestParamInfo<std::tuple<Work, Quit>>& info) {
                           return std::string(work_name(std::get<0>(info.param))) +
                                  quit_name(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace tavrin_test
