// The routine methods over the WebSocket of a real `tavrin serve`.
#include <gtest/gtest.h>

#include "tests/cli/app/app_fixtures.hpp"
#include "support/tavrin_process.hpp"

namespace {

using tavrin_platform::Json;
using tavrin_test::lists_id;
using tavrin_test::request;
using tavrin_test::serve_args;
using tavrin_test::TavrinProcess;
using tavrin_test::wait_event;

// Takes one routine through its whole life on a single connection: created, paused, run, deleted.
// The order matters, since each step relies on the state the one before it left. The same `seen`
// goes to each request and each wait, because events and replies share the socket.
TEST(ServeRoutines, TheFiveMethodsOverTheSocket) {
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path());
  TavrinProcess serve(serve_args(home.path(), "0"));
  const std::uint16_t port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  auto client = tavrin_test::WsClient::connect(port);
  std::vector<Json> seen;
  // The rename has to come before `bots.create`: it enters this Device in the roster, and the bot
  // below names it as its Runner.
  ASSERT_TRUE(request(*client, 1, "device.rename", Json{{"name", "Desk"}}, seen).contains("result"));
  const std::string device = request(*client, 2, "hello", nullptr, seen)["result"]["device_id"];
  const Json made = request(*client, 3, "bots.create", Json{{"name", "Ada"}, {"runner_id", device}}, seen);
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string bot_id = made["result"]["bot"]["id"];
  const std::string dm = made["result"]["chat_id"];

  // The whole reply is compared, so a request without a schedule must give this error and nothing
  // else.
  EXPECT_EQ(request(*client, 4, "routines.create", Json{{"bot_id", bot_id}, {"name", "x"}}, seen),
            (Json{{"error", {{"message", "missing schedule"}}}, {"id", 4}}));
  const Json created = request(*client, 5, "routines.create",
                               Json{{"bot_id", bot_id}, {"name", "Mail"}, {"schedule", "@hourly"}, {"prompt", "Check"}},
                               seen);
  ASSERT_TRUE(created.contains("result")) << created.dump();
  const std::string id = created["result"]["routine"]["id"];
  EXPECT_EQ(created["result"]["routine"]["schedule_text"], "Every hour");
  // Matches a roster event that lists this routine in the wanted state. Other events, and rosters
  // without the id, give false, so a wait using it goes on to the next event.
  const auto has_routine = [&](const Json& e, const std::function<bool(const Json&)>& match) {
    if (e["event"] != "roster.changed") return false;
    for (const auto& r : e["data"]["routines"])
      if (r["id"] == id && match(r)) return true;
    return false;
  };
  // Here the routine may be in any state; being listed is enough.
  wait_event(*client, seen, [&](const Json& e) { return has_routine(e, [](const Json&) { return true; }); });

  const Json paused = request(*client, 6, "routines.update", Json{{"id", id}, {"enabled", false}}, seen);
  EXPECT_EQ(paused["result"]["routine"]["is_enabled"], false) << paused.dump();
  // A roster that still shows the routine enabled does not end this wait.
  wait_event(*client, seen, [&](const Json& e) { return has_routine(e, [](const Json& r) { return r["is_enabled"] == false; }); });

  // Describing needs only a schedule, not a stored routine. The cron fields read minute 0, hour 9,
  // any day, any month, Monday to Friday. The next run depends on the clock, so only its type is
  // checked.
  const Json described = request(*client, 7, "routines.describe", Json{{"schedule", "0 9 * * 1-5"}}, seen);
  EXPECT_EQ(described["result"]["schedule"], "0 9 * * 1-5");
  EXPECT_EQ(described["result"]["text"], "Weekdays at 9:00 AM");
  EXPECT_TRUE(described["result"]["next_run_at"].is_number());

  // A paused routine runs now: its turn shows as a job in the direct chat.
  EXPECT_EQ(request(*client, 8, "routines.run", Json{{"id", id}}, seen), (Json{{"id", 8}, {"result", nullptr}}));
  // The reply to `routines.run` is null and names no job, so the job is tied to the routine and to
  // the bot's direct chat through this event.
  const Json started = wait_event(*client, seen, [&](const Json& e) { return e["event"] == "job.started"; });
  EXPECT_EQ(started["data"]["routine_id"], id);
  EXPECT_EQ(started["data"]["chat_id"], dm);
  wait_event(*client, seen, [&](const Json& e) { return e["event"] == "job.finished"; });
  // The outcome is read from the roster rather than from `job.finished`, so it needs a wait of its
  // own. The field is looked for first, as a roster sent before the run ended may lack it.
  wait_event(*client, seen, [&](const Json& e) {
    return has_routine(e, [](const Json& r) { return r.contains("last_outcome") && r["last_outcome"] == "error"; });
  });

  EXPECT_EQ(request(*client, 9, "routines.delete", Json{{"id", id}}, seen), (Json{{"id", 9}, {"result", nullptr}}));
  // The bot must still be listed once the routines are empty: deleting a routine leaves its bot in
  // place.
  wait_event(*client, seen, [&](const Json& e) {
    return e["event"] == "roster.changed" && e["data"]["routines"].empty() && lists_id(e["data"]["bots"], bot_id);
  });
  // Deleting is not silently repeatable: the same id a second time is an error.
  EXPECT_EQ(request(*client, 10, "routines.delete", Json{{"id", id}}, seen),
            (Json{{"error", {{"message", "Unknown routine"}}}, {"id", 10}}));
}

}  // namespace
