// The methods that act where a bot runs, through the dispatcher of the
// Runner itself and of another Device that reaches it by request.
#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/requests/local_bot.hpp"
#include "tests/cli/requests/live_card.hpp"
#include "tests/cli/requests/two_devices.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

// B is the Runner that owns the bot, and A is the Device that has to ask it. Use call for what a
// Device answers by itself, and call_through_b for what A can answer only with B's help.
class RunnerMethodsTest : public TwoDevices {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    std::tie(bot, chat) = runner_bot("Ada");
  }
  static Json reply(const tavrin::api::Outcome& outcome) {
    if (!outcome) return Json{{"error", outcome.message()}};
    return *outcome;
  }
  Json call(DeviceHome& d, const std::string& method, Json params) {
    return reply(run_boxed(tavrin::api::dispatch(d.app, method, std::move(params))));
  }
  // A method called on A whose request the test carries to B and back.
  Json call_through_b(const std::string& method, Json params) {
    // Started without waiting, because the call on A cannot finish until the lines below have
    // carried its request to B and the response back. Waiting for the result here would block for
    // good.
    Spawned<tavrin::api::Outcome> called(tavrin::api::dispatch(a.app, method, std::move(params)));
    // Waits for one request, so this helper does not suit a method that A refuses on its own.
    for (auto& request : wait_requests(1)) serve_on_b(std::move(request));
    for (auto& response : carried_responses()) tavrin::requests::hand_over(*a.app, std::move(response));
    return reply(called.result());
  }
  static Json error(const std::string& text) { return Json{{"error", text}}; }

  model::Bot bot;
  std::string chat;
};

TEST_F(RunnerMethodsTest, TypingAnswersAReadPromptOnTheRunner) {
  auto live = start_card(b.app, {b.app.get()}, chat, bot.id, "read -p 'Name? ' name; echo \"hi $name\"");
  ASSERT_TRUE(live.session);
  // Waits for the prompt, so the text is typed into a command that is already reading.
  ASSERT_TRUE(live.shows("Name?"));
  EXPECT_EQ(call(b, "bash.stdin", Json{{"chat_id", chat}, {"message_id", live.card.id}, {"text", "ada"}}),
            (Json{{"sent", true}}));
  ASSERT_TRUE(live.ended());
  EXPECT_NE(live.output().find("hi ada"), std::string::npos) << live.output();
  // The Runner typed into its own command and stored no request.
  EXPECT_TRUE(directed_rows(b.home->path(), "request").empty());
}

TEST_F(RunnerMethodsTest, RowsAndCardsThatHoldNoCommand) {
  auto typed = model::Message::create(chat, model::Author::you(), model::Body::text("hi"));
  const auto text = bot_text(chat, bot.id, "hello");
  // Both Devices hold both rows, so the errors below come from what a row is and not from a row
  // that is absent.
  store_both(typed);
  store_both(text);
  // Either Device settles these errors alone, so a plain call is enough even on A. No "text" is
  // passed, yet "bash.stdin" answers about the message.
  for (auto* d : {&a, &b}) {
    for (const std::string method : {"bash.stdin", "bash.stop"}) {
      EXPECT_EQ(call(*d, method, Json{{"chat_id", chat}, {"message_id", typed.id}}),
                error("That row has no command waiting"));
      EXPECT_EQ(call(*d, method, Json{{"chat_id", chat}}), error("missing message_id"));
      EXPECT_EQ(call(*d, method, Json{{"chat_id", chat}, {"message_id", "msg-none"}}), error("Unknown message"));
    }
  }
  EXPECT_EQ(call(b, "bash.stdin", Json{{"chat_id", chat}, {"message_id", text.id}}),
            error("That card has no command running"));
  // For a bot's card A has to ask, since the command would be running on B.
  EXPECT_EQ(call_through_b("bash.stop", Json{{"chat_id", chat}, {"message_id", text.id}}),
            error("That card has no command running"));
}

TEST_F(RunnerMethodsTest, ACardOfAnotherRunnerIsTypedThere) {
  // The command runs on B while both Devices are given the card. With IFS empty and -r, the shell
  // keeps the line as typed, and the angle brackets make a stray space visible.
  auto live = start_card(b.app, {a.app.get(), b.app.get()}, chat, bot.id, "IFS= read -r line; echo \"got <$line>\"");
  ASSERT_TRUE(live.session);
  const Json params = {{"chat_id", chat}, {"message_id", live.card.id}, {"text", "from alpha"}};

  // Only A's view changes; B itself keeps running. The call must fail at once and leave no request
  // behind to be delivered later.
  a.app->with_state([&](app::State& s) { s.online.erase(b.id); });
  EXPECT_EQ(call(a, "bash.stdin", params), error("bravo is offline."));
  EXPECT_TRUE(directed_rows(a.home->path(), "request").empty());
  // Put back, because the next call sends a request only to a Runner that A takes to be online.
  a.app->with_state([&](app::State& s) { s.online.insert(b.id); });

  EXPECT_EQ(call_through_b("bash.stdin", params), (Json{{"sent", true}}));
  ASSERT_TRUE(live.ended());
  EXPECT_NE(live.output().find("got <from alpha>"), std::string::npos) << live.output();
}

TEST_F(RunnerMethodsTest, MemoryShowsWhereTheBotRuns) {
  ASSERT_TRUE(tavrin::requests::memory_write(*b.app, bot.id, "likes tea", std::nullopt));
  const Json here = call(b, "bots.memory", Json{{"bot_id", bot.id}});
  EXPECT_EQ(here["here"], true);
  EXPECT_EQ(here["runner"], "bravo");
  EXPECT_EQ(here["bot_id"], bot.id);
  // The text was written without a line end and is stored with one.
  EXPECT_EQ(here["index"]["text"], "likes tea\n");

  // The same index is shown from A; only "here" differs, as it depends on the Device that asks.
  const Json there = call_through_b("bots.memory", Json{{"bot_id", bot.id}});
  EXPECT_EQ(there["here"], false);
  EXPECT_EQ(there["runner"], "bravo");
  EXPECT_EQ(there["index"], here["index"]);

  EXPECT_EQ(call(a, "bots.memory", Json{{"bot_id", "bot-none"}}), error("Unknown bot"));
  EXPECT_EQ(call(a, "bots.memory", Json::object()), error("missing bot_id"));
}

TEST_F(RunnerMethodsTest, MemoryWritesNeedText) {
  EXPECT_EQ(call(a, "bots.memory.write", Json{{"bot_id", bot.id}}), error("missing text"));
  EXPECT_EQ(call(a, "bots.memory.write", Json{{"bot_id", bot.id}, {"text", 5}}), error("missing text"));
  // An empty text is a value, not a missing one: this call gets as far as looking up the bot.
  EXPECT_EQ(call(a, "bots.memory.write", Json{{"bot_id", "bot-none"}, {"text", ""}}), error("Unknown bot"));
  const Json written = call_through_b("bots.memory.write", Json{{"bot_id", bot.id}, {"text", ""}});
  ASSERT_TRUE(written.contains("hash")) << written.dump();
  // "old" is not the hash of the stored text, so the write is refused on B and the message comes
  // back to A.
  const Json stale =
      call_through_b("bots.memory.write", Json{{"bot_id", bot.id}, {"text", "x"}, {"expected_hash", "old"}});
  EXPECT_EQ(stale, error("MEMORY.md changed since you opened it. Reload it and apply only your change."));
  // The hash from the first write is still accepted, which shows that the refused write changed
  // nothing.
  const Json kept = call(b, "bots.memory.write", Json{{"bot_id", bot.id}, {"text", "y"}, {"expected_hash", written["hash"]}});
  EXPECT_TRUE(kept.contains("hash")) << kept.dump();
}

TEST_F(RunnerMethodsTest, PluginMethodsReachTheNamedRunner) {
  // Forgets the requests made during the set-up, so the check for none below covers only the calls
  // that follow it.
  relay.clear_requests();
  EXPECT_EQ(call(b, "plugins.detail", Json{{"runner_id", b.id}, {"plugin_id", "none"}}), error("Unknown plugin"));
  EXPECT_EQ(call(b, "plugins.connect", Json{{"runner_id", b.id}, {"plugin_id", "none"}}), error("Unknown plugin"));
  EXPECT_EQ(call(b, "plugins.uninstall", Json{{"runner_id", b.id}}), error("missing plugin_id"));
  // A plugin_id is given here, so the error shows that runner_id is required even on the Runner
  // itself.
  EXPECT_EQ(call(b, "plugins.set_variables", Json{{"plugin_id", "none"}}), error("missing runner_id"));
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(directed_rows(b.home->path(), "request").empty());

  // The manifest marks TEAM as required and no value comes with it, so the install succeeds but
  // the plugin waits in "needs_setup".
  Json installed = call(b, "plugins.install", Json{{"runner_id", b.id},
                                                         {"manifest", tavrin_platform::parse_json(
                                                                          R"({"id":"tools","name":"Tools","version":"1",
      "variables":[{"name":"TEAM","required":true}],
      "servers":{"cli":{"type":"stdio","command":"tools-mcp"}}})")}});
  EXPECT_EQ(installed["status"]["state"], "needs_setup") << installed.dump();
  // The value sent from A moves the plugin on B to "ready". The calls after this build on it, with
  // the uninstall last because the detail needs the plugin present.
  Json set = call_through_b("plugins.set_variables",
                                  Json{{"runner_id", b.id}, {"plugin_id", "tools"}, {"variables", {{"TEAM", "core"}}}});
  EXPECT_EQ(set["status"]["state"], "ready") << set.dump();
  Json detail = call_through_b("plugins.detail", Json{{"runner_id", b.id}, {"plugin_id", "tools"}});
  EXPECT_EQ(detail["manifest"]["id"], "tools") << detail.dump();
  EXPECT_EQ(call_through_b("plugins.uninstall", Json{{"runner_id", b.id}, {"plugin_id", "tools"}}), Json(nullptr));
}

}  // namespace
}  // namespace tavrin_test
