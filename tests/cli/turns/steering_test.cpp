// A user message sent while the bot's turn runs reaches that turn: the
// model's next request carries it, the message is promoted and its own job
// does not answer it a second time.
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/anthropic_replies.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

// Reads events until `match` accepts one.
tavrin_platform::Task<bool> until(app::EventReceiver& rx, std::function<bool(const events::Event&)> match) {
  for (;;) {
    auto r = co_await rx.recv();
    auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
    if (!v) {
      if (std::holds_alternative<tavrin_platform::BroadcastClosed>(r)) co_return false;
      continue;
    }
    if (match(v->value)) co_return true;
  }
}

tavrin_platform::Task<std::string> send(std::shared_ptr<app::App> app, std::string chat_id, std::string text) {
  std::string method = "chats.send";
  Json params = {{"chat_id", chat_id}, {"text", text}};
  auto r = co_await tavrin::api::dispatch(std::move(app), std::move(method), std::move(params));
  co_return r ? std::string() : r.message();
}

bool running_card(const events::Event& e) {
  const auto* added = std::get_if<events::MessageAdded>(&e.value);
  if (!added) return false;
  const auto* tool = std::get_if<model::Body::Tool>(&added->message.body.value);
  return tool && tool->is_running;
}

TEST(Steering, AMessageSentMidTurnReachesTheRunningTurn) {
  JobFixture f;
  tavrin::runtime::use_executor(runtime().executor());
  tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  f.connect();
  // The command holds the turn until the test opens the gate.
  const auto gate = f.dir.path() / "gate";
  f.server.enqueue(anthropic_bash("Waiting.", "while [ ! -e '" + gate.string() + "' ]; do sleep 0.02; done; echo open"));
  // Auto-review judges the command (it is not read-only) and lets it run.
  f.server.enqueue(anthropic_reply(R"({"verdict":"allow"})"));
  f.server.enqueue(anthropic_reply("Saw both."));
  auto rx = f.app->subscribe();
  ASSERT_EQ(run(send(f.app, f.chat.id, "first")), "");
  ASSERT_TRUE(run(until(rx, running_card)));
  ASSERT_EQ(run(send(f.app, f.chat.id, "second too")), "");
  std::ofstream(gate).put('\n');
  // Both jobs end: the turn, and the second message's job, which finds
  // its message already answered.
  int finished = 0;
  ASSERT_TRUE(run(until(rx, [&](const events::Event& e) {
    return std::holds_alternative<events::JobFinished>(e.value) && ++finished == 2;
  })));

  const auto requests = f.server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body.find("second too"), std::string::npos);
  EXPECT_NE(requests[2].body.find("second too"), std::string::npos);
  const auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(text_of(msgs[0]), "first");
  EXPECT_EQ(text_of(msgs[1]), "Waiting.");
  const auto* card = std::get_if<model::Body::Tool>(&msgs[2].body.value);
  ASSERT_TRUE(card);
  EXPECT_FALSE(card->is_error);
  ASSERT_TRUE(card->result);
  EXPECT_NE(card->result->find("open"), std::string::npos);
  // Promoted, the second message sorts after the card it interrupted.
  EXPECT_EQ(text_of(msgs[3]), "second too");
  EXPECT_TRUE(msgs[3].promoted_at.has_value());
  EXPECT_EQ(text_of(msgs[4]), "Saw both.");
}

}  // namespace
}  // namespace tavrin_test
