/*
 * Follows a user's message from sending to the end of the run it starts, both through the API's
 * dispatch and by calling the runtime directly, and checks how mentions and chat names are read.
 * The executor and the turn runner are set through free functions, before a send that starts a
 * run. Runs go on in the background, so these tests subscribe before sending and wait for a
 * finishing event before the fixture goes away.
 */
#include "cli/runtime/jobs.hpp"

#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/app/names.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace runtime = tavrin::runtime;
using tavrin_platform::Json;

// The names of the events up to and including the first "job.finished".
tavrin_platform::Task<std::vector<std::string>> until_finished(app::EventReceiver rx) {
  std::vector<std::string> out;
  for (;;) {
    auto r = co_await rx.recv();
    auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
    // A receive can yield something other than an event; that is passed over, and only
    // "job.finished" ends the wait.
    if (!v) continue;
    out.push_back(v->value.name());
    if (out.back() == "job.finished") co_return out;
  }
}

// A dispatch outcome as (result, error text), which a test task can return.
tavrin_platform::Task<std::pair<Json, std::string>> call(std::shared_ptr<app::App> app, std::string method,
                                                         Json params) {
  auto r = co_await tavrin::api::dispatch(std::move(app), std::move(method), std::move(params));
  // An empty error text stands for success, so a failure is told by its message while the result
  // is null.
  if (!r) co_return std::pair<Json, std::string>{nullptr, r.message()};
  co_return std::pair<Json, std::string>{*r, ""};
}

TEST(UserMessage, StoredThenAnsweredByTheDirectChatsBot) {
  TurnFixture f;
  runtime::use_executor(tavrin_test::runtime().executor());
  runtime::use_turn_runner(tavrin::turns::turn_runner());
  // Subscribing after the send could miss "message.added", which is expected first.
  auto rx = f.app->subscribe();
  // No provider is connected: the turn posts its notice and ends.
  auto [sent, error] = run(call(f.app, "chats.send", Json{{"chat_id", f.chat.id}, {"text", "  hi  "}}));
  ASSERT_EQ(error, "");
  // The text is stored without its outer spaces.
  EXPECT_EQ(sent["message"]["body"]["text"], "hi");
  auto evs = run(until_finished(std::move(rx)));
  // At the least the message added, the job started and the job finished.
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(evs[0], "message.added");
  EXPECT_NE(std::find(evs.begin(), evs.end(), "job.started"), evs.end());
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<model::Body::Notice>(msgs[1].body.value));
}

TEST(UserMessage, ErrorsAndResponders) {
  TurnFixture f;
  // Text of whitespace alone counts as empty, and nothing is sent.
  auto empty = runtime::send_user_message(f.app, f.chat.id, " \n", std::nullopt, {}, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.message(), "Empty message");
  auto unknown = runtime::send_user_message(f.app, "chat-none", "x", std::nullopt, {}, {});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.message(), "Unknown chat");
  EXPECT_EQ(run(call(f.app, "chats.send", Json{{"text", "x"}})).second, "missing chat_id");

  model::Bot b;
  b.name = "Bea";
  b.runner_id = this_device(*f.app).id;
  b.provider = "anthropic";
  auto bea = f.app->create_bot_with_dm(b)->first;
  model::ChatMeta meta;
  meta.kind = "group";
  meta.bot_ids = {f.bot.id, bea.id};
  auto group = f.app->create_chat(meta);
  ASSERT_TRUE(group.ok());
  // The app's mentions first, then the text's, in roster order.
  runtime::use_executor(tavrin_test::runtime().executor());
  runtime::use_turn_runner(tavrin::turns::turn_runner());
  auto rx = f.app->subscribe();
  auto m = runtime::send_user_message(f.app, group->id, "@ada and @bea", std::string("msg-mine"), {},
                                      {bea.id, "bot-none"});
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->id, "msg-mine");
  // Bea comes from the list passed in, where "bot-none" is dropped as no member of the group;
  // "@ada" then adds the first bot, and "@bea" is not repeated.
  EXPECT_EQ(std::get<model::Body::Text>(m->body.value).mentions, (std::vector<std::string>{bea.id, f.bot.id}));
  // The group's run (both bots lack a provider) ends before the test does.
  auto run_ended = [](app::EventReceiver rx) -> tavrin_platform::Task<void> {
    for (;;) {
      auto r = co_await rx.recv();
      auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
      const auto* f = v ? std::get_if<events::JobFinished>(&v->value.value) : nullptr;
      // The finish with an empty bot_id is the group's; those that name a bot come from single
      // turns and do not end the wait.
      if (f && f->bot_id.empty()) co_return;
    }
  };
  run(run_ended(std::move(rx)));
}

TEST(UserMessage, Mentions) {
  // pos is where the "@" stands. Case is ignored, but the name must be whole: a letter before the
  // "@", or an underscore or digit after the name, spoils the match, while brackets and "!" do
  // not.
  const struct {
    const char* text;
    std::size_t pos;
    bool hit;
  } cases[] = {{"@ADA!", 0, true}, {"hi @ada_x", 3, false}, {"me@ada", 2, false},
               {"(@Ada)", 1, true}, {"@Ad", 0, false}, {"@ada2", 0, false}};
  for (const auto& c : cases) EXPECT_EQ(app::mention_at(c.text, c.pos, "Ada"), c.hit) << c.text;
  model::Chat group;
  group.kind = "group";
  // A title of spaces counts as none, so the members are listed instead, and bots without a known
  // name appear by id.
  group.title = "  ";
  group.bot_ids = {"bot-a", "bot-b"};
  EXPECT_EQ(app::chat_source(group), "group \"bot-a, bot-b\"");
  EXPECT_EQ(app::name_of("bot-unknown"), "bot-unknown");
}

}  // namespace
}  // namespace tavrin_test
