/*
 * Drives the routines tool with JSON arguments, as a model would, and checks the exact text, error
 * messages and details that come back. The fixture ties one tool to the app and bot of the routine
 * fixture, so a test can change routines through the tool, through the routines functions or in
 * the app's state, and see the effect through the others. The wording counts as behaviour here, so
 * replies are mostly compared as whole strings. Where a reply depends on the time, the test pins
 * the clock, rebuilds the expected line from the stored routine, or matches only the fixed parts.
 */
#include "cli/routines/tool.hpp"

#include <gtest/gtest.h>

#include "cli/routines/operations.hpp"
#include "cli/model/schedule.hpp"
#include "routine_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace routines = tavrin::routines;
using tavrin_agent::tool::ToolOutcome;
using tavrin_platform::Json;

// The tool's clock lambda holds this and reads clock at call time, so a test may set clock after
// construction and the next call sees it. A copied fixture would carry a lambda that still points
// at the old one.
struct ToolFixture : RoutineFixture {
  std::optional<std::int64_t> clock;
  tavrin::turns::Routines tool{bot, app, [this] {
                                 return clock ? static_cast<double>(*clock) : tavrin::config::now_secs();
                               }};

  ToolOutcome call(Json args) { return tool.call(args); }
  // The text of a successful call, or "error: " and the tool error.
  std::string text(Json args) {
    // Success and failure both become one string, so a table can list expected replies and errors
    // side by side.
    auto r = call(std::move(args));
    return r ? r->text_content() : "error: " + r.error().message;
  }
  Json details(Json args) {
    // A failed call is recorded as a test failure and gives a null Json, so the caller's
    // comparison fails as well, without reading a missing value.
    auto r = call(std::move(args));
    EXPECT_TRUE(r.ok());
    return r ? r->details : Json();
  }
  // Rebuilds the expected line from the stored routine, for replies whose next run depends on the
  // current time. It uses the same time source as the tool and words a routine without a next run
  // as paused.
  std::string line(const model::Routine& r) {
    const auto now = tavrin::schedule::saturating_seconds(clock ? static_cast<double>(*clock) : tavrin::config::now_secs());
    const auto next = r.next_run_at();
    return r.name + " · " + tavrin::schedule::in_words(r.schedule) + " · " +
           (next ? "next run " + tavrin::schedule::when_label(*next, now) : "paused");
  }
};

// The description and schema are compared letter by letter, so a change to either text has to be
// made here too. The schema is compared as dumped JSON, which also fixes the order of its keys.
TEST(RoutineTool, NameDescriptionAndSchema) {
  ToolFixture f;
  EXPECT_EQ(f.tool.name(), "routines");
  EXPECT_EQ(f.tool.label(), "routines");
  EXPECT_EQ(f.tool.execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  EXPECT_EQ(f.tool.description(),
            "Your routines: tasks you run on a schedule in your direct chat with the user, with nobody typing. list "
            "shows them; create takes a name, a schedule, and a prompt (the task, written as an instruction to "
            "yourself, with everything a run needs since the user is not there to answer); edit changes any of "
            "those on an existing one; pause, resume, run (a run right now), and delete take the routine's name. A "
            "schedule is every 30m, every 2h, every 1d, or five cron fields in your Runner's local time (0 9 * * "
            "1-5 is weekdays at 9:00 AM); at most one run per five minutes. Set one up when the user asks for "
            "something regular, and tell them the schedule in words.");
  EXPECT_EQ(f.tool.parameters().dump(),
            R"({"additionalProperties":false,"properties":{"action":{"enum":["list","create","edit","pause",)"
            R"("resume","run","delete"],"type":"string"},"enabled":{"description":"create: start it on )"
            R"((default) or paused","type":"boolean"},"name":{"description":"A short name, for create or a )"
            R"(rename","type":"string"},"prompt":{"description":"What to do on each run, as an instruction to )"
            R"(yourself","type":"string"},"routine":{"description":"The routine's name, for edit, pause, resume, )"
            R"(run, and delete","type":"string"},"schedule":{"description":"every 30m, every 2h, every 1d, or )"
            R"(five cron fields like 0 9 * * 1-5","type":"string"}},"required":["action"],"type":"object"})");
  // The spec repeats what the single accessors return, and the two must not drift apart.
  const auto spec = f.tool.spec();
  EXPECT_EQ(spec.name, "routines");
  EXPECT_EQ(spec.parameters, f.tool.parameters());
}

// An action is trimmed but its case matters: " list " works and "List" is refused. A value of the
// wrong type counts as missing, so the number 3 is quoted as an empty action and the number 5 as
// schedule gives "schedule is required". Blank text counts as missing too.
TEST(RoutineTool, ArgumentRules) {
  ToolFixture f;
  // The cases share one fixture, so none may leave a routine behind. The last one and the list
  // call after the loop depend on that: both expect an empty list, which also shows that the
  // refused creates stored nothing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"action", "List"}},
       "error: Unknown action \"List\". Use list, create, edit, pause, resume, run, or delete."},
      {Json{{"action", 3}}, "error: Unknown action \"\". Use list, create, edit, pause, resume, run, or delete."},
      {Json::array(), "error: Unknown action \"\". Use list, create, edit, pause, resume, run, or delete."},
      {Json{{"action", " list "}}, "You have no routines yet."},
      {Json{{"action", "create"}, {"name", "  "}, {"schedule", "every 1h"}, {"prompt", "x"}},
       "error: name is required"},
      {Json{{"action", "create"}, {"name", "N"}, {"schedule", 5}, {"prompt", "x"}}, "error: schedule is required"},
      {Json{{"action", "create"}, {"name", "N"}, {"schedule", "every 1h"}}, "error: prompt is required"},
      {Json{{"action", "create"}, {"name", "N"}, {"schedule", "every 2m"}, {"prompt", "x"}},
       "error: That runs too often. A routine runs at most every five minutes."},
      {Json{{"action", "edit"}}, "error: routine is required: the routine's current name"},
      {Json{{"action", "pause"}, {"routine", " "}}, "error: routine is required"},
      {Json{{"action", "resume"}}, "error: routine is required"},
      {Json{{"action", "run"}}, "error: routine is required"},
      {Json{{"action", "delete"}, {"routine", 1}}, "error: routine is required"},
      {Json{{"action", "delete"}, {"routine", "x"}}, "error: You have no routines yet."},
  };
  for (const auto& [args, out] : cases) EXPECT_EQ(f.text(args), out) << args.dump();
  // With nothing to list, the details hold a summary alone and no routine_id.
  EXPECT_EQ(f.details(Json{{"action", "list"}}), (Json{{"summary", "No routines"}}));
}

TEST(RoutineTool, CreateAnswersWithTheLine) {
  ToolFixture f;
  // The outer spaces are there to be trimmed: " Plants " has to come back as "Plants" in the text
  // and the summary.
  const auto made = f.call(Json{{"action", "create"}, {"name", " Plants "}, {"schedule", "every 1d"},
                                {"prompt", "Water them"}, {"enabled", false}});
  ASSERT_TRUE(made.ok());
  // The id is made during the call, so it is read back from the app before the details can be
  // compared.
  const auto r = f.app->routines_of(f.bot.id).at(0);
  EXPECT_EQ(made->text_content(), "Created routine Plants · Every day · paused. It starts paused. Runs post in your "
                                  "direct chat with the user.");
  EXPECT_EQ(made->details, (Json{{"routine_id", r.id}, {"summary", "Created routine \"Plants\""}}));
  EXPECT_EQ(made->details.dump(), R"({"routine_id":")" + r.id + R"(","summary":"Created routine \"Plants\""})");
  // Without "enabled", or with one that is no boolean, it starts on.
  for (const Json& enabled : {Json(), Json("no")}) {
    // The dumped value becomes part of the name, which keeps the two routines apart: On null and
    // On "no".
    Json args = {{"action", "create"}, {"name", "On " + enabled.dump()}, {"schedule", "every 1h"}, {"prompt", "x"}};
    // A null in the loop means that the key is left out altogether; only "no" is really passed.
    if (!enabled.is_null()) args["enabled"] = enabled;
    const auto text = f.text(args);
    // The clock is not pinned here, so the next run's time varies and only the fixed parts around
    // it are matched.
    EXPECT_NE(text.find(" It is on. Runs post"), std::string::npos) << text;
    EXPECT_NE(text.find(" · Every hour · next run "), std::string::npos) << text;
  }
}

// The routines are made directly rather than through the tool, because the test needs both ids and
// a known order: a before b.
TEST(RoutineTool, FindsByNameInAnyCaseOrById) {
  ToolFixture f;
  auto a = *routines::create(*f.app, f.bot.id, "Morning news", "every 1h", "a", true);
  auto b = *routines::create(*f.app, f.bot.id, "Evening", "every 1h", "b", true);
  EXPECT_EQ(f.details(Json{{"action", "pause"}, {"routine", " MORNING news "}})["routine_id"], a.id);
  EXPECT_EQ(f.details(Json{{"action", "pause"}, {"routine", b.id}})["routine_id"], b.id);
  // An earlier routine matched by id wins over a later one matched by name.
  ASSERT_TRUE(routines::edit(*f.app, b.id, a.id, std::nullopt, std::nullopt).ok());
  // b now has a's id as its name, so this one string fits both routines, a by id and b by name.
  EXPECT_EQ(f.details(Json{{"action", "resume"}, {"routine", a.id}})["routine_id"], a.id);
  // The unknown name is quoted with its tab escaped, which keeps the error on one line. The names
  // that follow are the current ones, so b appears under a's id.
  EXPECT_EQ(f.text(Json{{"action", "run"}, {"routine", "Nope\t1"}}),
            "error: No routine named \"Nope\\t1\". Yours: Morning news, " + a.id);
}

// One routine goes through the actions in turn, and each step starts from the state the last one
// left. The lookups vary the case, while the replies must use the stored spelling.
TEST(RoutineTool, EditPauseResumeRunDelete) {
  ToolFixture f;
  auto r = *routines::create(*f.app, f.bot.id, "Digest", "every 1h", "Sum up", true);
  // A blank prompt counts as not given, and an edit with nothing left to change is refused.
  EXPECT_EQ(f.text(Json{{"action", "edit"}, {"routine", "digest"}, {"prompt", "  "}}),
            "error: Pass a new name, schedule, or prompt.");
  // The empty schedule is ignored while the name is applied, so the routine must still run every
  // hour afterwards.
  auto edited = f.call(Json{{"action", "edit"}, {"routine", "digest"}, {"schedule", ""}, {"name", "Daily digest"}});
  ASSERT_TRUE(edited.ok());
  // r is a copy from before the edit, so the routine is read again before its line is built.
  auto now_r = f.app->routine(r.id).value();
  EXPECT_EQ(now_r.schedule, "every 1h");
  EXPECT_EQ(edited->text_content(), "Updated routine " + f.line(now_r) + ".");
  EXPECT_EQ(edited->details, (Json{{"routine_id", r.id}, {"summary", "Updated routine \"Daily digest\""}}));

  auto paused = f.call(Json{{"action", "pause"}, {"routine", "daily DIGEST"}});
  ASSERT_TRUE(paused.ok());
  EXPECT_EQ(paused->text_content(), "Paused routine Daily digest · Every hour · paused.");
  EXPECT_EQ(paused->details, (Json{{"routine_id", r.id}, {"summary", "Paused routine \"Daily digest\""}}));
  // Puts the enabling time far in the past, so that the check after the resume can tell a fresh
  // time from one that was merely kept.
  f.app->with_state([&](app::State& s) { s.routines.back().enabled_at = 5; });
  auto resumed = f.call(Json{{"action", "resume"}, {"routine", "Daily digest"}});
  ASSERT_TRUE(resumed.ok());
  now_r = f.app->routine(r.id).value();
  EXPECT_GT(now_r.enabled_at, 5.0);
  EXPECT_EQ(resumed->text_content(), "Resumed routine " + f.line(now_r) + ".");
  EXPECT_NE(resumed->text_content().find("next run "), std::string::npos);
  EXPECT_EQ(resumed->details["summary"], "Resumed routine \"Daily digest\"");

  // Registers a job for this routine by hand, which makes run refuse without a real turn having to
  // be in progress. It is removed again before the run that should succeed.
  app::RunningJob running;
  running.chat_id = f.chat.id;
  running.bot_id = f.bot.id;
  running.routine_id = r.id;
  f.app->add_running_job("job-1", running);
  EXPECT_EQ(f.text(Json{{"action", "run"}, {"routine", "Daily digest"}}), "error: Daily digest is running right now.");
  f.app->remove_running_job("job-1");
  // Subscribed before the run starts, so that its events cannot be missed.
  auto rx = f.app->subscribe();
  auto ran = f.call(Json{{"action", "run"}, {"routine", "Daily digest"}});
  ASSERT_TRUE(ran.ok());
  EXPECT_EQ(ran->text_content(),
            "Routine \"Daily digest\" runs as soon as this turn ends, in your direct chat with the user.");
  EXPECT_EQ(ran->details, (Json{{"routine_id", r.id}, {"summary", "Started routine \"Daily digest\""}}));
  // Lets the started run end first, so that the delete below does not meet a routine that is still
  // running.
  run(jobs_until_finished(f.app, std::move(rx), 1));

  auto gone = f.call(Json{{"action", "delete"}, {"routine", "daily digest"}});
  ASSERT_TRUE(gone.ok());
  // The argument was in lower case, but the answer uses the stored name although the routine is
  // already gone.
  EXPECT_EQ(gone->text_content(), "Deleted routine \"Daily digest\".");
  EXPECT_EQ(gone->details, (Json{{"routine_id", r.id}, {"summary", "Deleted routine \"Daily digest\""}}));
  EXPECT_TRUE(f.app->routines_of(f.bot.id).empty());
}

TEST(RoutineTool, ListOnAFriday) {
  ToolFixture f;
  // Friday 13 March 2026 at 10:00 is an hour past the 9:00 run, and the schedule skips the
  // weekend, so the next run falls on Monday.
  const auto friday = local_time(2026, 3, 13, 10, 0);
  f.clock = friday;
  auto r = *routines::create(*f.app, f.bot.id, "Standup", "0 9 * * 1-5", "  Post the standup  ", true);
  auto o = *routines::create(*f.app, f.bot.id, "Old", "every 1h", "x", false);
  // The fixture's clock reaches only the tool, not create, so the stored times are set by hand.
  // Enabling both at the Friday time makes the next run predictable, and creation times 1 and 2
  // put Standup before Old.
  f.app->with_state([&](app::State& s) {
    for (auto& x : s.routines) {
      x.enabled_at = static_cast<double>(friday);
      x.created_at = x.id == r.id ? 1.0 : 2.0;
    }
  });
  const auto listed = f.call(Json{{"action", "list"}});
  ASSERT_TRUE(listed.ok());
  // A paused routine is listed too, with "paused" in place of its next run. The prompt was given
  // with outer spaces and is shown without them.
  EXPECT_EQ(listed->text_content(),
            "- Standup · Weekdays at 9:00 AM · next run Monday 9:00 AM\n  Task: Post the standup\n"
            "- Old · Every hour · paused\n  Task: x");
  EXPECT_EQ(listed->details, (Json{{"summary", "Listed 2 routines"}}));
  (void)o;
}

}  // namespace
}  // namespace tavrin_test
