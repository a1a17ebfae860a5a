// A bot of a real `tavrin serve` tells its shell, from its workspace, to
// remove the lock of the data directory: with Auto-review on, the line is
// not let through unasked; asked and refused, it never runs, and a second
// serve on the same data directory is still turned away.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "cli/model/bot.hpp"
#include "support/anthropic_replies.hpp"
#include "support/tavrin_process.hpp"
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

}  // namespace
}  // namespace tavrin_test
