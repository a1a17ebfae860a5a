/*
 * Drives the scheduler with chosen clock times and checks which routines start, wait or get
 * paused. Most tests place routines straight into the state, make one or more passes through Pass,
 * and read the routines back. A pass starts real turns, which stamp last_run_at with the process
 * clock and not with the test's time, so later expectations count from that stamp or only compare
 * against it. Without a provider such a turn ends in "error", which still counts as a run; one
 * test scripts a provider to see a full reply, and the last one runs the repeating task itself.
 */
#include "cli/routines/scheduler.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "cli/routines/operations.hpp"
#include "cli/model/schedule.hpp"
#include "routine_fixtures.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin_test {
namespace {

namespace routines = tavrin::routines;
using tavrin_platform::Json;

// Always 24 hours, unlike a local calendar day, so the daylight saving test asks local_time for
// the next day instead of adding this.
constexpr std::int64_t kDay = 86400;

// One pass at `t`, then the routine as it stands.
struct Pass {
  // Held by reference, so the fixture must outlive the Pass.
  RoutineFixture& f;
  // Runs a pass at `t` and waits for the `jobs` it starts to finish.
  std::vector<events::JobStarted> at(std::int64_t t, std::size_t jobs) {
    // Subscribed before the tick, so that the events of the jobs it starts are not missed.
    auto rx = f.app->subscribe();
    routines::tick(*f.app, RoutineFixture::at(t));
    // With no job expected there is no end to wait for, so the events already sent when the tick
    // returns are checked instead.
    if (jobs == 0) {
      const auto evs = names(drain(rx));
      EXPECT_EQ(std::count(evs.begin(), evs.end(), "job.started"), 0) << "at " << t;
      return {};
    }
    // `jobs` must not be more than the pass really starts, because the wait ends only after that
    // many have finished.
    return run(jobs_until_finished(f.app, std::move(rx), jobs));
  }
};

TEST(RoutineTick, IntervalCountsFromEnabledAtThenFromEachStart) {
  RoutineFixture f;
  Pass pass{f};
  const auto eight = local_time(2026, 3, 10, 8, 0);
  auto r = f.place("Hourly", "every 1h", static_cast<double>(eight));
  // One second short of the hour, so nothing starts and no run is recorded.
  pass.at(eight + 3599, 0);
  EXPECT_FALSE(f.get(r.id).last_run_at);
  // Twelve seconds late still counts as due; a pass need not hit the exact second.
  const auto started = pass.at(eight + 3600 + 12, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].routine_id, r.id);
  EXPECT_EQ(started[0].bot_id, f.bot.id);
  EXPECT_EQ(started[0].chat_id, f.chat.id);
  // The turn engine stamps the start again with the process clock, which
  // reads later than this test's clock; the schedule counts from there.
  auto after = f.get(r.id);
  ASSERT_TRUE(after.last_run_at);
  EXPECT_EQ(after.last_outcome, "error");  // no provider is connected
  // The next run is an hour after the actual start, not after the moment it was due, so a late
  // start moves the later ones too.
  EXPECT_EQ(after.next_run_at(), tavrin::schedule::saturating_seconds(*after.last_run_at) + 3600);
}

TEST(RoutineTick, CronOnBothSidesOfTheHour) {
  RoutineFixture f;
  Pass pass{f};
  // Early was enabled before 9:00 and so has a due time of 9:00:00 today. Late was enabled ten
  // seconds after it, so its first match is tomorrow, although both have the same expression.
  const auto before = f.place("Early", "0 9 * * *", static_cast<double>(local_time(2026, 3, 10, 8, 59, 30)));
  const auto late = f.place("Late", "0 9 * * *", static_cast<double>(local_time(2026, 3, 10, 9, 0, 10)));
  const auto started = pass.at(local_time(2026, 3, 10, 9, 0, 20), 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].routine_id, before.id);
  EXPECT_FALSE(f.get(late.id).last_run_at);
  pass.at(local_time(2026, 3, 11, 8, 59, 59), 0);
  EXPECT_FALSE(f.get(late.id).last_run_at);
  // Early stays out of this pass because its turn stamped the run with the process clock; the test
  // relies on that clock being past this moment.
  const auto next_day = pass.at(local_time(2026, 3, 11, 9, 0, 5), 1);
  ASSERT_EQ(next_day.size(), 1u);
  EXPECT_EQ(next_day[0].routine_id, late.id);
}

TEST(RoutineTick, DailyCronKeepsItsClockTimeAcrossADaylightSavingChange) {
  // In zones with daylight saving the 8th of March 2026 or the 5th of
  // April 2026 has 23 or 25 hours; elsewhere these are ordinary days.
  for (const auto& [y, m, d] : {std::tuple{2026, 3, 7}, std::tuple{2026, 4, 4}, std::tuple{2026, 10, 31}}) {
    // A new fixture for each date keeps the run stamped by one round out of the next.
    RoutineFixture f;
    Pass pass{f};
    // The last run is later than enabled_at, so the next one is counted from the last run.
    const auto r = f.place("Daily", "30 9 * * *", static_cast<double>(local_time(y, m, d, 9, 30) - 60),
                           static_cast<double>(local_time(y, m, d, 9, 30)));
    // For October d + 1 is 32, which has to roll over to the 1st of November. Adding 24 hours
    // would miss 9:30 by an hour wherever the clocks change that night.
    const auto next = local_time(y, m, d + 1, 9, 30);
    EXPECT_EQ(f.get(r.id).next_run_at(), next);
    // Were the next run placed an hour early, it would already start here.
    pass.at(next - 1, 0);
    EXPECT_EQ(f.get(r.id).last_run_at, static_cast<double>(local_time(y, m, d, 9, 30)));
    EXPECT_EQ(pass.at(next, 1).size(), 1u);
  }
}

TEST(RoutineTick, SkippedWhileItsJobRunsAndStartedAfter) {
  RoutineFixture f;
  Pass pass{f};
  const auto now = local_time(2026, 3, 10, 12, 0);
  // Enabled ten minutes ago with an interval of five, so it has been due for five minutes.
  const auto r = f.place("Busy", "every 5m", static_cast<double>(now - 600));
  // A running job entered by hand; its routine_id is what holds the routine back.
  app::RunningJob running;
  running.chat_id = f.chat.id;
  running.bot_id = f.bot.id;
  running.routine_id = r.id;
  f.app->add_running_job("job-earlier", running);
  pass.at(now, 0);
  // Skipping leaves no trace on the routine, so it stays due and the next pass can start it.
  EXPECT_FALSE(f.get(r.id).last_run_at);
  f.app->remove_running_job("job-earlier");
  EXPECT_EQ(pass.at(now + 30, 1).size(), 1u);
}

TEST(RoutineTick, MissedRunsAreMadeOnceAfterDaysOff) {
  RoutineFixture f;
  Pass pass{f};
  const auto now = local_time(2026, 3, 13, 10, 0);
  // A user message from yesterday: nobody has been away too long.
  auto said = model::Message::create(f.chat.id, model::Author::you(), model::Body::text("hi"));
  said.created_at = static_cast<double>(now - kDay);
  f.app->upsert_message(said, false);
  // The runs of the 11th, 12th and 13th were missed, yet one job makes up for all three. Enabled
  // twelve days ago, the routine would be paused as away without the message above.
  const auto r = f.place("Digest", "0 9 * * *", static_cast<double>(local_time(2026, 3, 1, 8, 0)),
                         static_cast<double>(local_time(2026, 3, 10, 9, 0)));
  EXPECT_EQ(pass.at(now, 1).size(), 1u);
  // The schedule counts from this run (the turn stamps it again).
  const auto after = f.get(r.id);
  ASSERT_TRUE(after.last_run_at);
  EXPECT_GE(*after.last_run_at, static_cast<double>(now));
  // A missing next run becomes 0 and fails the check.
  EXPECT_GT(after.next_run_at().value_or(0), now + 30);
  pass.at(now + 30, 0);
}

TEST(RoutineTick, AwayPausesTheDueRoutinesWithOneNoticePerBot) {
  RoutineFixture f;
  Pass pass{f};
  const auto bea = new_bot(*f.app, "Bea");
  const auto now = local_time(2026, 3, 20, 10, 0);
  // Eight days, one more than the seven after which the user counts as away.
  const auto long_ago = static_cast<double>(now - 8 * kDay);
  const auto a1 = f.place("News", "every 1d", long_ago);
  // Last run twelve hours ago, so it is not due in this pass, unlike the other three, which have
  // never run.
  const auto later = f.place("Later", "every 1d", long_ago, static_cast<double>(now - kDay / 2));
  const auto a2 = f.place("Mail", "every 2h", long_ago);
  const auto b1 = f.place("Plants", "every 1d", long_ago, std::nullopt, bea.id);
  // An old message of the user does not count as being here.
  auto said = model::Message::create(f.chat.id, model::Author::you(), model::Body::text("hi"));
  said.created_at = long_ago;
  f.app->upsert_message(said, false);

  // A receiver of the test's own, since Pass drains the one it opens.
  auto rx = f.app->subscribe();
  pass.at(now, 0);
  for (const auto& r : {a1, a2, b1}) {
    const auto paused = f.get(r.id);
    EXPECT_FALSE(paused.is_enabled) << r.name;
    EXPECT_EQ(paused.paused_reason, "away") << r.name;
    // Pausing is not a run, so the time of the last run stays empty.
    EXPECT_FALSE(paused.last_run_at) << r.name;
  }
  // Only due routines are paused; this one stays on although its user is just as far away.
  EXPECT_TRUE(f.get(later.id).is_enabled);
  // Collects the notice texts of a chat and checks that each comes from the system and carries no
  // routine_id, which sets them apart from the marker of a run.
  const auto notices = [&](const std::string& chat_id) {
    std::vector<std::string> out;
    for (const auto& m : f.app->store().all(chat_id)) {
      if (const auto* n = std::get_if<model::Body::Notice>(&m.body.value)) {
        EXPECT_TRUE(std::holds_alternative<model::Author::System>(m.author.value));
        EXPECT_FALSE(n->routine_id);
        out.push_back(n->text);
      }
    }
    return out;
  };
  // Both names share one notice, in the order the routines were placed, and Later is not among
  // them.
  EXPECT_EQ(notices(f.chat.id),
            std::vector<std::string>{"Routines paused while you were away: News, Mail. Nobody has written in 7 days, "
                                     "so they stopped to avoid wasted spend. Turn them back on from this chat's "
                                     "inspector, or ask here."});
  const auto bea_chat = f.app->dm_with(bea.id);
  ASSERT_TRUE(bea_chat.ok());
  ASSERT_EQ(notices(bea_chat->id).size(), 1u);
  EXPECT_NE(notices(bea_chat->id)[0].find("away: Plants. Nobody"), std::string::npos);
  const auto evs = names(drain(rx));
  // Three routines were paused but only two messages added, one for each bot.
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "message.added"), 2);
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "job.started"), 0);

  // Resuming one makes the reference recent: the other comes when due.
  const double resume_time = tavrin::config::now_secs();
  // This stamps enabled_at with the process clock, and the stamp then counts as the user being
  // here, for the bot's other routine too.
  ASSERT_TRUE(routines::set_enabled(*f.app, a1.id, true).ok());
  const auto resumed_at = static_cast<std::int64_t>(resume_time);
  // With the process clock at or past `now`, this is more than 24 hours after Later's last run but
  // only about twelve after News was resumed, so Later alone is due.
  const auto started = pass.at(std::max(resumed_at, now) + kDay / 2 + 60, 1);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].routine_id, later.id);
}

TEST(RoutineTick, AMessageOfTheUserKeepsRoutinesRunning) {
  RoutineFixture f;
  Pass pass{f};
  const auto now = local_time(2026, 3, 20, 10, 0);
  const auto r = f.place("News", "every 1d", static_cast<double>(now - 9 * kDay));
  // Stored as a chat blob from another Device would store it.
  auto said = model::Message::create(f.chat.id, model::Author::you(), model::Body::text("hi"));
  // Six days is within the seven allowed, while the routine's own nine-day-old stamp would not be.
  said.created_at = static_cast<double>(now - 6 * kDay);
  f.app->upsert_message(said, false);
  EXPECT_EQ(pass.at(now, 1).size(), 1u);
  EXPECT_TRUE(f.get(r.id).is_enabled);
}

TEST(RoutineTick, RoutinesOfBotsOnOtherRunnersAreLeftToThem) {
  RoutineFixture f;
  Pass pass{f};
  const auto now = local_time(2026, 3, 10, 12, 0);
  const auto r = f.place("Elsewhere", "every 5m", static_cast<double>(now - 600));
  f.app->with_state([&](app::State& s) {
    for (auto& b : s.bots) b.runner_id = "dev-other";
  });
  pass.at(now, 0);
  // Comparing the whole routine shows that it was neither started, paused nor stamped, although it
  // was due.
  EXPECT_EQ(f.get(r.id), r);
}

TEST(RoutineTick, NothingWithoutAMachineKey) {
  TempDir dir;
  // The App is loaded on a bare home without RoutineFixture. The tick has to come back with the
  // routine exactly as it was, neither started nor paused.
  auto a = load_app(dir.path());
  model::Bot b;
  b.id = "bot-1";
  b.runner_id = "";
  model::Routine r;
  r.id = "rt-1";
  r.bot_id = b.id;
  r.name = "x";
  r.prompt = "x";
  r.schedule = "every 5m";
  r.is_enabled = true;
  a->with_state([&](app::State& s) {
    s.bots.push_back(b);
    s.routines.push_back(r);
  });
  routines::tick(*a, RoutineFixture::at(1000000));
  EXPECT_EQ(a->routine("rt-1"), r);
}

// Times from a peer's roster can be any double: each conversion saturates,
// and a moment that cannot be reached gives no run.
TEST(RoutineTick, TimesOfAnySizeNeverOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // At most one of the two flags is set; with both false the pass must leave the routine alone.
  struct Case {
    double enabled_at;
    double created_at;
    std::optional<double> last_run_at;
    bool runs;
    bool paused_away;
  };
  const auto now = local_time(2026, 3, 10, 12, 0);
  // 9.3e18 is just above the largest 64-bit integer, about 9.22e18, so it saturates like 1e300 and
  // infinity, and adding the 300 seconds of the interval must not wrap around. Very low times and
  // NaN make the routine due at once. The last row differs from the one before in its created_at
  // of ten minutes ago, which is recent enough to run and not pause.
  const std::vector<Case> cases = {
      {1e300, 1e300, std::nullopt, false, false},
      {inf, -inf, inf, false, false},
      {static_cast<double>(now - 600), static_cast<double>(now - 600), 9.3e18, false, false},
      {nan, nan, std::nullopt, false, true},   // counts from 1970: due, and long ago
      {-1e300, -inf, std::nullopt, false, true},
      {-1e300, static_cast<double>(now - 600), std::nullopt, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    RoutineFixture f;
    Pass pass{f};
    auto r = f.place("Odd", "every 5m", c.enabled_at, c.last_run_at);
    // place gives both stamps the same value, so a different created_at is written afterwards.
    f.app->with_state([&](app::State& s) { s.routines.back().created_at = c.created_at; });
    const auto started = pass.at(now, c.runs ? 1 : 0);
    const auto after = f.get(r.id);
    // A run shows as a last_run_at that is set and differs from the placed one; a given value that
    // merely stayed does not count.
    EXPECT_EQ(after.last_run_at.has_value() && after.last_run_at != c.last_run_at, c.runs) << i;
    EXPECT_EQ(after.paused_reason == std::optional<std::string>("away"), c.paused_away) << i;
  }
}

TEST(RoutineTick, AScheduledRunIsAReplyInTheDirectChat) {
  RoutineFixture f;
  EnvGuard env;
  TestHttpServer server;
  // Sends the provider's calls to the local server, which answers with the script below.
  env.set("TAVRIN_ANTHROPIC_BASE_URL", server.url(""));
  // Without a credential the turn would end in "error", as in the other tests.
  ASSERT_TRUE(f.app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
                    c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
                  }).ok());
  std::vector<std::string> ev;
  // A server-sent event is a type line and a data line, closed by a blank line.
  const auto sse = [](const std::string& type, const std::string& data) {
    return "event: " + type + "\ndata: " + data + "\n\n";
  };
  ev.push_back(sse("message_start",
                   R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}}})"));
  ev.push_back(sse("content_block_start",
                   R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  ev.push_back(sse("content_block_delta",
                   R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Three new mails."}})"));
  ev.push_back(sse("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  ev.push_back(sse("message_delta",
                   R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":7}})"));
  ev.push_back(sse("message_stop", R"({"type":"message_stop"})"));
  // One scripted answer for the one request the turn makes, which is counted at the end.
  server.enqueue(ScriptedResponse::sse(ev));

  // Set 100 seconds behind the process clock, so that the turn's own stamp is clearly later than
  // the time of the pass.
  const auto now = tavrin::config::now_unix() - 100;
  // 3700 seconds against an interval of 3600: due for 100 seconds.
  const auto r = f.place("Mail check", "every 1h", static_cast<double>(now - 3700));
  Pass pass{f};
  ASSERT_EQ(pass.at(now, 1).size(), 1u);
  const auto after = f.get(r.id);
  EXPECT_EQ(after.last_outcome, "sent");
  ASSERT_TRUE(after.last_run_at);
  EXPECT_GT(*after.last_run_at, static_cast<double>(now));  // the turn's own start is later
  const auto msgs = f.messages();
  ASSERT_GE(msgs.size(), 2u);
  // The run opens with a notice that carries the routine's id, and the bot's reply is the last
  // message.
  const auto* marker = std::get_if<model::Body::Notice>(&msgs[0].body.value);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->routine_id, r.id);
  EXPECT_EQ(text_of(msgs.back()), "Three new mails.");
  ASSERT_EQ(server.requests().size(), 1u);
  // The prompt that place made from the name must reach the provider.
  EXPECT_NE(server.requests()[0].body.find("Do Mail check"), std::string::npos);
}

TEST(RoutineTick, TheSchedulerTaskRunsPassesUntilCancelled) {
  RoutineFixture f;
  const auto now = local_time(2026, 3, 10, 12, 0);
  // Exactly five minutes ago: a routine is due at the very second its interval ends, not only
  // after it.
  const auto r = f.place("Soon", "every 5m", static_cast<double>(now - 300));
  routines::SchedulerOptions options;
  // A short period keeps the test from waiting for the first pass.
  options.period = std::chrono::milliseconds(1);
  // The clock stands still across the passes.
  options.now = RoutineFixture::at(now);
  const tavrin_platform::CancellationToken cancel;
  // The options hold a copy of the token; cancelling the test's own must reach the task through
  // it.
  options.cancel = cancel;
  auto rx = f.app->subscribe();
  auto handle = tavrin_platform::spawn(runtime().executor(), routines::run(f.app, options));
  const auto started = run(jobs_until_finished(f.app, std::move(rx), 1));
  cancel.cancel();
  // Joining waits until the loop has really ended, so it no longer uses the App when the fixture
  // goes away.
  run(handle.join());
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].routine_id, r.id);
}

}  // namespace
}  // namespace tavrin_test
