// A bot made from a marketplace template: its plugins as the index gives
// them, its routines created paused, and a first turn that opens with the
// greeting and carries the template's setup; "bots.create" with a template.
#include "cli/marketplace/welcome.hpp"

#include <gtest/gtest.h>

#include "support/anthropic_replies.hpp"
#include "cli/api/dispatch.hpp"
#include "cli/app/app.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/turns/turn_job.hpp"
#include "platform/runtime.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"
#include "tests/cli/routines/routine_fixtures.hpp"
#include "tests/cli/turns/turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace mk = tavrin::marketplace;
using tavrin_platform::Json;

mk::Index builtin() {
  auto index = mk::parse(mk::builtin_text());
  EXPECT_TRUE(index.ok());
  return *index;
}

TEST(Welcome, SetupPluginsFollowTheTemplateAndSkipUnknownIds) {
  const auto index = builtin();
  mk::BotTemplate t;
  t.plugins = {"github", "no-such-plugin", "deepwiki"};
  const auto plugins = mk::setup_plugins(index, t);
  ASSERT_EQ(plugins.size(), 2u);
  EXPECT_EQ(plugins[0].id, "github");
  EXPECT_EQ(plugins[0].name, index.plugin("github")->name);
  EXPECT_EQ(plugins[0].description, index.plugin("github")->description);
  EXPECT_EQ(plugins[1].id, "deepwiki");
}

struct WelcomeFixture : JobFixture {
  WelcomeFixture() {
    tavrin::runtime::use_executor(runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
    connect();
  }
  // Welcomes the bot and waits for the first turn to end.
  void welcome(const mk::BotTemplate& t, std::vector<model::SetupPlugin> plugins,
               const std::optional<std::string>& greeting) {
    server.enqueue(anthropic_reply("Hello, I am Ada."));
    auto rx = app->subscribe();
    mk::welcome(app, bot, chat.id, t, std::move(plugins), greeting);
    run(jobs_until_finished(app, std::move(rx), 1));
  }
  std::vector<model::Routine> routines() {
    return app->with_state([](app::State& s) { return s.routines; });
  }
};

TEST(Welcome, RoutinesStartPausedAndTheFirstTurnCarriesTheSetup) {
  WelcomeFixture f;
  mk::BotTemplate t;
  t.name = "Researcher";
  t.memory = {"Reads papers on Fridays"};
  t.routines = {{"  Morning   brief ", "0 9 * * 1-5", "Brief me."},
                {"Morning brief", "every 2h", "Again."},
                {"Weekly digest", "every 2h", "Digest."}};
  f.welcome(t, {{"deepwiki", "DeepWiki", "Answers about code."}}, std::string("   "));

  const auto routines = f.routines();
  ASSERT_EQ(routines.size(), 2u);
  EXPECT_EQ(routines[0].name, "Morning brief");
  EXPECT_EQ(routines[1].name, "Weekly digest");
  for (const auto& r : routines) {
    EXPECT_FALSE(r.is_enabled) << r.name;
    EXPECT_EQ(r.bot_id, f.bot.id);
  }

  // The greeting stands as the user's first message.
  const auto messages = f.messages();
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages[0].author, model::Author::you());
  EXPECT_EQ(std::get<model::Body::Text>(messages[0].body.value).text, "Hi Ada, introduce yourself.");

  // The turn was told what the template set up, the failed routine left out.
  ASSERT_EQ(f.server.request_count(), 1u);
  const auto body = f.server.requests()[0].body;
  EXPECT_NE(body.find("Hi Ada, introduce yourself."), std::string::npos);
  EXPECT_NE(body.find("[You were just added from the marketplace's Researcher template."), std::string::npos) << body;
  EXPECT_NE(body.find("Reads papers on Fridays"), std::string::npos);
  EXPECT_NE(body.find("Your routines were added paused: Morning brief and Weekly digest."), std::string::npos);
  EXPECT_NE(body.find("DeepWiki (Answers about code)"), std::string::npos);
}

TEST(Welcome, AGivenGreetingIsPostedTrimmed) {
  WelcomeFixture f;
  mk::BotTemplate t;
  t.name = "Plain";
  f.welcome(t, {}, std::string("  Hello there \n"));
  EXPECT_TRUE(f.routines().empty());
  const auto messages = f.messages();
  ASSERT_GE(messages.size(), 1u);
  EXPECT_EQ(std::get<model::Body::Text>(messages[0].body.value).text, "Hello there");
  const auto body = f.server.requests()[0].body;
  EXPECT_EQ(body.find("Your routines were added paused"), std::string::npos);
  EXPECT_EQ(body.find("You work best with plugins"), std::string::npos);
}

TEST(Welcome, BotsCreateFromATemplate) {
  WelcomeFixture f;
  const auto index = builtin();
  const auto* t = index.bot("researcher");
  ASSERT_NE(t, nullptr);
  const auto runner = f.bot.runner_id;
  const auto call = [&](Json params) {
    auto r = run_boxed(tavrin::api::dispatch(f.app, "bots.create", std::move(params)));
    return r ? *r : Json{{"error", r.message()}};
  };
  EXPECT_EQ(call(Json{{"template_id", "nobody"}, {"name", "X"}, {"runner_id", runner}}),
            (Json{{"error", "No bot nobody in the marketplace"}}));

  f.server.enqueue(anthropic_reply("Hello."));
  auto rx = f.app->subscribe();
  const Json made = call(Json{{"template_id", "researcher"}, {"runner_id", runner}});
  ASSERT_TRUE(made.contains("bot")) << made.dump();
  run(jobs_until_finished(f.app, std::move(rx), 1));
  EXPECT_EQ(made["bot"]["name"], t->name);
  EXPECT_EQ(made["bot"]["description"], t->description);
  EXPECT_EQ(made["bot"]["symbol_name"], t->symbol_name);
  EXPECT_EQ(made["bot"]["accent"], t->accent);
  const std::string id = made["bot"]["id"];
  const auto routines = f.routines();
  std::size_t mine = 0;
  for (const auto& r : routines) {
    if (r.bot_id != id) continue;
    ++mine;
    EXPECT_FALSE(r.is_enabled) << r.name;
  }
  EXPECT_EQ(mine, t->routines.size());
  const auto chat = f.app->chat(made["chat_id"]);
  ASSERT_TRUE(chat);
  const auto first = f.app->store().all(chat->id);
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(std::get<model::Body::Text>(first[0].body.value).text, "Hi " + t->name + ", introduce yourself.");

  // Values the app gives win over the template's.
  f.server.enqueue(anthropic_reply("Hello."));
  auto rx2 = f.app->subscribe();
  const Json named = call(Json{{"template_id", "researcher"},
                               {"runner_id", runner},
                               {"name", "Rita"},
                               {"accent", "teal"},
                               {"greeting", "Welcome aboard"}});
  ASSERT_TRUE(named.contains("bot")) << named.dump();
  run(jobs_until_finished(f.app, std::move(rx2), 1));
  EXPECT_EQ(named["bot"]["name"], "Rita");
  EXPECT_EQ(named["bot"]["accent"], "teal");
  EXPECT_EQ(named["bot"]["symbol_name"], t->symbol_name);
  const auto second = f.app->store().all(named["chat_id"]);
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(std::get<model::Body::Text>(second[0].body.value).text, "Welcome aboard");
}

}  // namespace
}  // namespace tavrin_test
