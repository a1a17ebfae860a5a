/*
 * Checks the operations on routines and the records a turn leaves on them, each test on a fresh
 * App with one bot. A test calls an operation, compares the returned routine or the exact error
 * text, and often reads the routine back from the App to see what was stored. Where an old
 * timestamp or a pause is needed, it is written straight into the state, since the operations
 * stamp the current time themselves. Tests that start a job subscribe first and then wait for its
 * end, so the turn has finished before they go on.
 */
#include "cli/routines/operations.hpp"

#include <gtest/gtest.h>

#include "cli/app/run_records.hpp"
#include "cli/runtime/jobs.hpp"
#include "support/async.hpp"
#include "cli/model/schedule.hpp"
#include "cli/turns/turn_job.hpp"
#include "routine_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace routines = tavrin::routines;
using tavrin_platform::Json;

// Success gives an empty string, so comparing with an expected error also fails when the call
// unexpectedly succeeds.
std::string error_of(const tavrin_platform::Result<model::Routine>& r) { return r ? "" : r.message(); }

TEST(RoutineOps, CleanName) {
  const std::string sixty(60, 'a');
  std::string sixty_wide;
  // In UTF-8 this letter takes two bytes, so the string has 60 characters but 120 bytes. It passes
  // only if the limit counts characters.
  for (int i = 0; i < 60; ++i) sixty_wide += "é";
  // Each pair holds an input and either the cleaned name or the error text. Runs of whitespace,
  // the no-break and em spaces included, become one space and the ends are trimmed. Exactly 60
  // characters pass and 61 fail.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Morning   news\t", "Morning news"},
      {"a\u00a0\u2003b", "a b"},
      {sixty, sixty},
      {sixty_wide, sixty_wide},
      {"", "Give the routine a name."},
      {" \n\t ", "Give the routine a name."},
      {sixty + "b", "Keep the name under 60 characters."},
      {sixty_wide + "é", "Keep the name under 60 characters."},
  };
  for (const auto& [in, out] : cases) {
    auto r = routines::clean_name(in);
    EXPECT_EQ(r ? *r : r.message(), out) << in;
  }
}

TEST(RoutineOps, CreateChecksInOrder) {
  RoutineFixture f;
  struct Case {
    std::string name, schedule, prompt, bot, error;
  };
  const std::string bot = f.bot.id;
  // Each row mends one more argument and leaves the later ones bad, so the error shows which check
  // comes first: name, prompt, schedule, then bot. The third row swaps in a readable but too
  // frequent schedule.
  const std::vector<Case> cases = {
      {" ", "bogus", " ", "bot-none", "Give the routine a name."},
      {"News", "bogus", " ", "bot-none", "Say what the routine should do on each run."},
      {"News", "every 2m", "Read", "bot-none", "That runs too often. A routine runs at most every five minutes."},
      {"News", "every 1h", "Read", "bot-none", "Unknown bot"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(routines::create(*f.app, c.bot, c.name, c.schedule, c.prompt, true)), c.error) << c.name;
  }
  // The count up to the limit of 20 further down relies on the bot starting with no routines.
  EXPECT_TRUE(f.app->routines_of(bot).empty());

  // All three texts are stored in cleaned form: the name with single spaces, the schedule in its
  // short spelling, the prompt trimmed.
  auto made = routines::create(*f.app, bot, "  Morning   news ", "Every 30 Minutes", "  Read the news \n", false);
  ASSERT_TRUE(made.ok()) << made.message();
  // Three characters of prefix and eight more.
  EXPECT_EQ(made->id.size(), 11u);
  EXPECT_EQ(made->id.rfind("rt-", 0), 0u);
  EXPECT_EQ(made->name, "Morning news");
  EXPECT_EQ(made->prompt, "Read the news");
  EXPECT_EQ(made->schedule, "every 30m");
  EXPECT_FALSE(made->is_enabled);
  // The stamp is set even though the routine is created switched off.
  EXPECT_EQ(made->enabled_at, made->created_at);
  EXPECT_FALSE(made->last_run_at || made->last_outcome || made->paused_reason);
  EXPECT_EQ(f.app->routine(made->id), *made);

  // "morning NEWS" collides with "Morning news" because names are compared without regard to case;
  // the error quotes the name as it was typed now.
  EXPECT_EQ(error_of(routines::create(*f.app, bot, "morning NEWS", "every 1h", "x", true)),
            "A routine named \"morning NEWS\" already exists. Pick another name or edit that one.");
  // Letter case folds for ASCII only.
  EXPECT_TRUE(routines::create(*f.app, bot, "MORNİNG NEWS", "every 1h", "x", true).ok());
  // Two routines exist by now, and R2 to R19 add 18, which brings the bot to exactly 20.
  for (int i = 2; i < 20; ++i) ASSERT_TRUE(routines::create(*f.app, bot, "R" + std::to_string(i), "every 1h", "x", true).ok());
  // The limit comes before the name check.
  EXPECT_EQ(error_of(routines::create(*f.app, bot, "Unique", "every 1h", "x", true)),
            "A bot keeps at most 20 routines. Delete one first.");
  EXPECT_EQ(error_of(routines::create(*f.app, bot, "Morning news", "every 1h", "x", true)),
            "A bot keeps at most 20 routines. Delete one first.");
}

TEST(RoutineOps, Edit) {
  RoutineFixture f;
  auto a = *routines::create(*f.app, f.bot.id, "Alpha", "every 1h", "a", true);
  auto b = *routines::create(*f.app, f.bot.id, "Beta", "every 1h", "b", true);
  // An empty optional means that the field was not passed and keeps its value.
  const std::optional<std::string> none;
  EXPECT_EQ(error_of(routines::edit(*f.app, "rt-none", std::string("x"), none, none)), "Unknown routine");
  // A prompt of whitespace alone counts as not passed, so nothing is left to change. A blank name,
  // tried below, is an error of its own instead.
  EXPECT_EQ(error_of(routines::edit(*f.app, a.id, none, none, std::string("  \n"))),
            "Pass a new name, schedule, or prompt.");
  EXPECT_EQ(error_of(routines::edit(*f.app, a.id, std::string(" beta "), none, none)),
            "A routine named \"beta\" already exists.");
  EXPECT_EQ(error_of(routines::edit(*f.app, a.id, std::string(" "), none, none)), "Give the routine a name.");
  EXPECT_EQ(error_of(routines::edit(*f.app, a.id, none, std::string("60 * * * *"), none)),
            "60 is out of range (0-59) in the cron expression.");
  // None of the refused edits may have changed the stored routine, not even in part.
  EXPECT_EQ(f.app->routine(a.id), a);

  // A routine does not collide with its own name, so changing only its case is allowed. Without a
  // new schedule enabled_at stays, and the next run does not move.
  auto renamed = routines::edit(*f.app, a.id, std::string("ALPHA"), none, std::string(" new task "));
  ASSERT_TRUE(renamed.ok()) << renamed.message();
  EXPECT_EQ(renamed->name, "ALPHA");
  EXPECT_EQ(renamed->prompt, "new task");
  EXPECT_EQ(renamed->enabled_at, a.enabled_at);

  // An old stamp makes a fresh one easy to tell apart, even when create and edit fall within the
  // same clock reading.
  f.app->with_state([&](app::State& s) {
    for (auto& r : s.routines) r.enabled_at = 5;
  });
  // A new schedule starts counting from the moment of the edit, so enabled_at is stamped again.
  auto rescheduled = routines::edit(*f.app, b.id, none, std::string("@daily"), none);
  ASSERT_TRUE(rescheduled.ok());
  EXPECT_EQ(rescheduled->schedule, "every 1d");
  EXPECT_GT(rescheduled->enabled_at, 5.0);
  EXPECT_EQ(rescheduled->name, "Beta");
}

TEST(RoutineOps, SetEnabledBothWays) {
  RoutineFixture f;
  auto r = *routines::create(*f.app, f.bot.id, "Alpha", "every 1h", "a", true);
  f.app->with_state([&](app::State& s) { s.routines.back().enabled_at = 5; });
  // Switching on what is already on keeps the old stamp; otherwise repeated calls would keep
  // pushing the next run away.
  auto same = routines::set_enabled(*f.app, r.id, true);
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->enabled_at, 5.0);

  // The state that a pass leaves behind when it pauses a routine because the user was away.
  f.app->with_state([&](app::State& s) {
    s.routines.back().is_enabled = false;
    s.routines.back().paused_reason = "away";
  });
  // Switching off a paused routine still has an effect: it drops the pause reason. The stamp stays
  // at 5, and a routine that is off has no next run.
  auto off = routines::set_enabled(*f.app, r.id, false);
  ASSERT_TRUE(off.ok());
  EXPECT_FALSE(off->is_enabled);
  EXPECT_FALSE(off->paused_reason);
  EXPECT_EQ(off->enabled_at, 5.0);
  EXPECT_FALSE(off->next_run_at());

  f.app->with_state([&](app::State& s) { s.routines.back().paused_reason = "away"; });
  // A real change from off to on clears the reason and stamps enabled_at, so the time spent paused
  // does not count as a missed run.
  auto on = routines::set_enabled(*f.app, r.id, true);
  ASSERT_TRUE(on.ok());
  EXPECT_TRUE(on->is_enabled);
  EXPECT_FALSE(on->paused_reason);
  EXPECT_GT(on->enabled_at, 5.0);
  // Without a last run the interval counts from enabled_at, here one hour of 3600 seconds.
  EXPECT_EQ(on->next_run_at(), tavrin::schedule::saturating_seconds(on->enabled_at) + 3600);
  EXPECT_EQ(error_of(routines::set_enabled(*f.app, "rt-none", true)), "Unknown routine");
}

TEST(RoutineOps, RemoveAndRunNow) {
  RoutineFixture f;
  auto r = *routines::create(*f.app, f.bot.id, "Alpha", "every 1h", "a", false);
  EXPECT_EQ(routines::run_now(*f.app, "rt-none").message(), "Unknown routine");
  // A job entered by hand, with no turn behind it, is enough for the refusal, because run_now
  // looks for a running job with this routine's id. It has to be removed before the real run
  // below.
  app::RunningJob running;
  running.chat_id = f.chat.id;
  running.bot_id = f.bot.id;
  running.routine_id = r.id;
  f.app->add_running_job("job-1", running);
  EXPECT_EQ(routines::run_now(*f.app, r.id).message(), "Alpha is running right now.");
  f.app->remove_running_job("job-1");

  // A paused routine runs; its record is left to the turn.
  auto rx = f.app->subscribe();
  ASSERT_TRUE(routines::run_now(*f.app, r.id).ok());
  // The wait also passes through the chat's lock, so the outcome, which is recorded after
  // job.finished, can be read right below.
  const auto started = run(jobs_until_finished(f.app, std::move(rx), 1));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].routine_id, r.id);
  EXPECT_EQ(started[0].chat_id, f.chat.id);
  const auto after = f.app->routine(r.id);
  ASSERT_TRUE(after && after->last_run_at);
  // Running once by hand does not switch the routine on. The outcome is "error" because no
  // provider is connected.
  EXPECT_FALSE(after->is_enabled);
  EXPECT_EQ(after->last_outcome, "error");

  EXPECT_EQ(routines::remove(*f.app, "rt-none").message(), "Unknown routine");
  EXPECT_TRUE(routines::remove(*f.app, r.id).ok());
  EXPECT_FALSE(f.app->routine(r.id));
}

TEST(RoutineOps, RunNowForABotOnAnotherRunnerHandsTheJobOn) {
  RoutineFixture f;
  auto r = *routines::create(*f.app, f.bot.id, "Alpha", "every 1h", "a", true);
  f.app->with_state([&](app::State& s) { s.bots.back().runner_id = "dev-other"; });
  tavrin::runtime::use_executor(tavrin_test::runtime().executor());
  tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  auto rx = f.app->subscribe();
  // Success here says only that the job was accepted; how it ends shows in the events.
  EXPECT_TRUE(routines::run_now(*f.app, r.id).ok());
  // The hand-on ends by itself: that Runner is not known here.
  auto finished = [](app::EventReceiver rx) -> tavrin_platform::Task<void> {
    // The lambda captures nothing and takes the receiver as a parameter, so the coroutine owns
    // what it uses across each wait. Other events are passed over until a job finishes.
    for (;;) {
      auto e = co_await rx.recv();
      auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&e);
      if (v && v->value.name() == "job.finished") co_return;
    }
  };
  run(finished(std::move(rx)));
}

TEST(RoutineOps, JobFor) {
  RoutineFixture f;
  auto r = *routines::create(*f.app, f.bot.id, "Alpha", "every 1h", "a", true);
  // The direct chat is made again when it is gone.
  ASSERT_TRUE(f.app->delete_chat(f.chat.id).ok());
  // The time passed in becomes the job's created_at unchanged.
  auto job = routines::job_for(*f.app, r, 1234.5);
  ASSERT_TRUE(job.ok()) << job.message();
  // Four characters of prefix and 36 more, the length of a UUID in text form.
  EXPECT_EQ(job->id.size(), 40u);
  EXPECT_EQ(job->id.rfind("job-", 0), 0u);
  EXPECT_EQ(job->kind, "routine");
  EXPECT_EQ(job->bot_id, f.bot.id);
  EXPECT_EQ(job->routine_id, r.id);
  // No message set this job off, so the trigger is empty, and the requester is this Device.
  EXPECT_EQ(job->trigger_message_id, "");
  EXPECT_EQ(job->requested_by, *f.app->this_device_id());
  EXPECT_FALSE(job->from_bot_id || job->setup);
  EXPECT_EQ(job->hops, 0u);
  EXPECT_EQ(job->created_at, 1234.5);
  const auto chat = f.app->chat(job->chat_id);
  ASSERT_TRUE(chat);
  EXPECT_EQ(chat->bot_ids, std::vector<std::string>{f.bot.id});
  // A new chat with the same single bot, not the deleted one brought back.
  EXPECT_NE(chat->id, f.chat.id);
}

TEST(RoutineOps, Describe) {
  // The 30 seconds matter: an interval keeps them and gives 12:00:30, while a cron time falls on
  // the full minute.
  const auto now = local_time(2026, 3, 13, 10, 0, 30);
  auto every = routines::describe(" Every 2 hours ", now);
  ASSERT_TRUE(every.ok());
  // The time is written as a floating-point number, hence the ".0" after the whole seconds.
  EXPECT_EQ(every->dump(), R"({"next_run_at":)" + std::to_string(now + 7200) +
                               R"(.0,"schedule":"every 2h","text":"Every 2 hours"})");
  auto weekdays = routines::describe("0 9 * * 1-5", now);
  ASSERT_TRUE(weekdays.ok());
  // The 13th is a Friday and 9:00 has passed by 10:00, so the next weekday run is on Monday the
  // 16th.
  EXPECT_EQ((*weekdays)["next_run_at"], static_cast<double>(local_time(2026, 3, 16, 9, 0)));
  EXPECT_EQ((*weekdays)["text"], "Weekdays at 9:00 AM");
  // The 30th of February is a valid expression that never comes, so the result is a null time and
  // not an error.
  auto never = routines::describe("0 0 30 2 *");
  ASSERT_TRUE(never.ok());
  EXPECT_TRUE((*never)["next_run_at"].is_null());
  EXPECT_EQ(routines::describe("every week").message(),
            "Could not read the interval \"week\". Use every 30m, every 2h, or every 1d.");
}

TEST(RoutineRecords, StartedAndFinished) {
  RoutineFixture f;
  auto r = *routines::create(*f.app, f.bot.id, "Alpha", "every 1h", "a", true);
  // Subscribing after create keeps that call's own events out of the count below.
  auto rx = f.app->subscribe();
  auto s = app::routine_started(*f.app, r.id, 42.5);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->last_run_at, 42.5);
  // Finishing writes the outcome alone; the start time of 42.5 must survive it.
  auto done = app::routine_finished(*f.app, r.id, "pass");
  ASSERT_TRUE(done.ok());
  EXPECT_EQ(done->last_outcome, "pass");
  EXPECT_EQ(done->last_run_at, 42.5);
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"roster.changed", "roster.changed"}));
  // A routine can be deleted while its turn runs. The late record then gets an error and does not
  // bring the routine back.
  ASSERT_TRUE(routines::remove(*f.app, r.id).ok());
  EXPECT_EQ(app::routine_finished(*f.app, r.id, "sent").message(), "Unknown routine");
  EXPECT_EQ(app::routine_started(*f.app, r.id).message(), "Unknown routine");
  // 0 and 1 have words of their own; the values tried on either side of them count as errors.
  EXPECT_EQ(app::outcome_word(0), "sent");
  EXPECT_EQ(app::outcome_word(1), "pass");
  EXPECT_EQ(app::outcome_word(2), "error");
  EXPECT_EQ(app::outcome_word(-1), "error");
}

}  // namespace
}  // namespace tavrin_test
