// The routine methods driven through the dispatcher on a real App.
#include <gtest/gtest.h>

#include "method_fixture.hpp"
#include "tests/cli/routines/routine_fixtures.hpp"
#include "cli/turns/turn_job.hpp"

namespace tavrin_test {
namespace {

// Adds to the base fixture what a routine needs to run: an executor, a turn runner and a bot with
// its direct chat. Making the bot also drains the events, so each test starts with none waiting.
class RoutineMethods : public MethodTest {
 protected:
  void SetUp() override {
    MethodTest::SetUp();
    // Both hooks are set before a test can start a job, since "routines.run" leads to a turn that
    // goes on after the reply.
    tavrin::runtime::use_executor(runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
    std::tie(bot_id, chat_id) = make_bot("Ada");
  }
  Json create(Json extra = Json::object()) {
    Json params = {{"bot_id", bot_id}, {"name", "News"}, {"schedule", "every 2h"}, {"prompt", "Read"}};
    // Keys in extra replace the defaults and the rest stay, so create() called twice asks for the
    // name "News" twice.
    params.update(extra);
    return call("routines.create", params);
  }
  std::string bot_id, chat_id;
};

TEST_F(RoutineMethods, CreateReadsItsParametersInOrder) {
  // Each row passes the checks of the rows before it and fails at the next. The order is: bot_id,
  // name and schedule are present, the name is not blank, there is a prompt, the schedule reads,
  // the bot exists. "bot-none" is therefore reported only by the last row, and the "bogus"
  // schedule in two rows is never reached.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "missing bot_id"},
      {Json{{"bot_id", ""}, {"name", "x"}}, "missing bot_id"},
      {Json{{"bot_id", "bot-none"}}, "missing name"},
      {Json{{"bot_id", "bot-none"}, {"name", 3}}, "missing name"},
      {Json{{"bot_id", "bot-none"}, {"name", "x"}}, "missing schedule"},
      {Json{{"bot_id", "bot-none"}, {"name", "  "}, {"schedule", "bogus"}}, "Give the routine a name."},
      {Json{{"bot_id", "bot-none"}, {"name", "x"}, {"schedule", "bogus"}, {"prompt", 7}},
       "Say what the routine should do on each run."},
      {Json{{"bot_id", "bot-none"}, {"name", "x"}, {"schedule", "every"}, {"prompt", "p"}},
       "Could not read the schedule \"every\". Use every 30m, every 2h, every 1d, or five cron fields (minute hour "
       "day-of-month month day-of-week) like 0 9 * * 1-5."},
      {Json{{"bot_id", "bot-none"}, {"name", "x"}, {"schedule", "every 1h"}, {"prompt", "p"}}, "Unknown bot"},
  };
  for (const auto& [params, message] : cases) EXPECT_EQ(call("routines.create", params), error(message)) << params.dump();
  EXPECT_TRUE(events().empty());
}

TEST_F(RoutineMethods, CreateRepliesWithTheAppFormAndAnnounces) {
  const Json made = create();
  ASSERT_TRUE(made.contains("routine")) << made.dump();
  const Json& r = made["routine"];
  EXPECT_EQ(r["bot_id"], bot_id);
  EXPECT_EQ(r["schedule"], "every 2h");
  EXPECT_EQ(r["schedule_text"], "Every 2 hours");
  EXPECT_EQ(r["is_enabled"], true);
  EXPECT_EQ(r["is_running"], false);
  EXPECT_TRUE(r["next_run_at"].is_number_float());
  EXPECT_EQ(events(), std::vector<std::string>{"roster.changed"});
  // The defaults again, so the name is already taken.
  EXPECT_EQ(create(), error("A routine named \"News\" already exists. Pick another name or edit that one."));
  const Json paused = create(Json{{"name", "Paused"}, {"enabled", false}});
  EXPECT_EQ(paused["routine"]["is_enabled"], false);
  EXPECT_TRUE(paused["routine"]["next_run_at"].is_null());
  // The string "false" is not a boolean and counts as not given, which leaves the routine enabled.
  EXPECT_EQ(create(Json{{"name", "On"}, {"enabled", "false"}})["routine"]["is_enabled"], true);
}

TEST_F(RoutineMethods, UpdateFollowsWhichKeysArePresent) {
  const std::string id = create()["routine"]["id"];
  // Drops the event of the creation, so the checks below see only what the updates emit.
  events();
  EXPECT_EQ(call("routines.update", Json{{"name", "x"}}), error("missing id"));
  EXPECT_EQ(call("routines.update", Json{{"id", "rt-none"}, {"enabled", false}}), error("Unknown routine"));
  EXPECT_EQ(call("routines.update", Json{{"id", id}, {"name", ""}}), error("Pass a new name, schedule, or prompt."));
  // A key that is present without a usable value is an error when no other edit comes with it. It
  // also stops the pause asked for in the same call, as the empty event list below confirms.
  EXPECT_EQ(call("routines.update", Json{{"id", id}, {"prompt", nullptr}, {"enabled", false}}),
            error("Pass a new name, schedule, or prompt."));
  EXPECT_TRUE(events().empty());
  const auto before = app->routine(id).value();

  // Only "enabled": the routine pauses and nothing else changes.
  const Json paused = call("routines.update", Json{{"id", id}, {"enabled", false}});
  EXPECT_EQ(paused["routine"]["is_enabled"], false);
  EXPECT_EQ(paused["routine"]["name"], "News");
  EXPECT_EQ(paused["routine"]["enabled_at"], before.enabled_at);
  EXPECT_EQ(events(), std::vector<std::string>{"roster.changed"});

  // An edit and a resume in one call; "enabled" that is no boolean is not given.
  const Json both = call("routines.update", Json{{"id", id}, {"name", " Morning  news "}, {"prompt", ""},
                                                 {"schedule", "0 9 * * 1-5"}, {"enabled", true}});
  // Outer spaces are trimmed and the double space inside becomes one.
  EXPECT_EQ(both["routine"]["name"], "Morning news");
  EXPECT_EQ(both["routine"]["schedule"], "0 9 * * 1-5");
  // Beside a real edit, an empty prompt is no error and keeps the old text.
  EXPECT_EQ(both["routine"]["prompt"], "Read");
  EXPECT_EQ(both["routine"]["is_enabled"], true);
  // The edit and the resume are announced separately, hence two events for one call.
  EXPECT_EQ(events(), (std::vector<std::string>{"roster.changed", "roster.changed"}));
  EXPECT_EQ(call("routines.update", Json{{"id", id}, {"enabled", "no"}})["routine"]["is_enabled"], true);
  // With the id alone the call works as a read: it replies with the current form and emits
  // nothing.
  const Json same = call("routines.update", Json{{"id", id}});
  EXPECT_EQ(same, (Json{{"routine", app->routine_out(*app->routine(id))}}));
  EXPECT_TRUE(events().empty());
}

TEST_F(RoutineMethods, DeleteAndRun) {
  const std::string id = create()["routine"]["id"];
  events();
  EXPECT_EQ(call("routines.run", Json::object()), error("missing id"));
  EXPECT_EQ(call("routines.run", Json{{"id", "rt-none"}}), error("Unknown routine"));
  app::RunningJob running;
  running.chat_id = chat_id;
  running.bot_id = bot_id;
  running.routine_id = id;
  // A job entered by hand makes the routine look busy without starting a turn, so the refusal does
  // not depend on timing. It must be removed under the same id before the real run.
  app->add_running_job("job-1", running);
  EXPECT_EQ(call("routines.run", Json{{"id", id}}), error("News is running right now."));
  app->remove_running_job("job-1");
  events();

  // Subscribed before the run so that no event of the job is missed. This local receiver hides the
  // fixture's and is handed to the wait below.
  auto rx = app->subscribe();
  EXPECT_EQ(call("routines.run", Json{{"id", id}}), Json(nullptr));
  const auto started = run(jobs_until_finished(app, std::move(rx), 1));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].routine_id, id);
  EXPECT_EQ(started[0].chat_id, chat_id);
  // The fixture's own receiver was listening too; it is emptied so that the deletion's event
  // stands alone.
  events();

  EXPECT_EQ(call("routines.delete", Json::object()), error("missing id"));
  EXPECT_EQ(call("routines.delete", Json{{"id", "rt-none"}}), error("Unknown routine"));
  EXPECT_EQ(call("routines.delete", Json{{"id", id}}), Json(nullptr));
  EXPECT_EQ(events(), std::vector<std::string>{"roster.changed"});
  EXPECT_FALSE(app->routine(id));
}

TEST_F(RoutineMethods, Describe) {
  EXPECT_EQ(call("routines.describe", Json::object()), error("missing schedule"));
  EXPECT_EQ(call("routines.describe", Json{{"schedule", "every 4m"}}),
            error("That runs too often. A routine runs at most every five minutes."));
  // The clock is read on both sides of the call, so a second passing in between does no harm: with
  // 1000 before and 1001 after, a next run from 4600 to 4601 is accepted.
  const auto before = tavrin::config::now_unix();
  const Json every = call("routines.describe", Json{{"schedule", "@hourly"}});
  const auto after = tavrin::config::now_unix();
  EXPECT_EQ(every["schedule"], "every 1h");
  EXPECT_EQ(every["text"], "Every hour");
  ASSERT_TRUE(every["next_run_at"].is_number_float());
  EXPECT_GE(every["next_run_at"].get<double>(), static_cast<double>(before + 3600));
  EXPECT_LE(every["next_run_at"].get<double>(), static_cast<double>(after + 3600));
  // The fields ask for 30 February, a day that never comes, so the expression is accepted but has
  // no next run. The text falls back to the expression itself.
  EXPECT_EQ(call("routines.describe", Json{{"schedule", "0 0 30 2 *"}}),
            (Json{{"next_run_at", nullptr}, {"schedule", "0 0 30 2 *"}, {"text", "Cron 0 0 30 2 *"}}));
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace tavrin_test
