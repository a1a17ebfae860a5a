// Many tasks changing one App at once, the relay URL's sources, and
// start-up failures.
#include <thread>

#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;

// Four threads share one App, and each stores messages, renames the bot and takes snapshots. The
// unread count, the stored rows and the events must all come to 4 * 25 = 100, so one lost update
// shows up as 99.
TEST(AppConcurrency, ParallelWritersKeepCountsRowsAndRosterConsistent) {
  TempDir dir;
  write_machine(dir / "home");
  auto a = load_app(dir / "home");
  ASSERT_TRUE(a);
  auto bot = new_bot(*a, "Ada");
  const auto chat = a->dm_with(bot.id)->id;
  // Subscribing after the bot and its chat exist keeps their events out of the count below.
  auto rx = a->subscribe();
  constexpr int kThreads = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        a->upsert_message(bot_text(chat, bot.id, "r" + std::to_string(t) + "-" + std::to_string(i)), true);
        EXPECT_TRUE(
            a->update_bot(bot.id, [&](model::Bot& b) { b.name = "Ada " + std::to_string(t) + "-" + std::to_string(i); })
                .ok());
        (void)a->snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a->chat(chat)->unread_count, static_cast<std::uint32_t>(kThreads * kEach));
  EXPECT_EQ(a->store().all(chat).size(), static_cast<std::size_t>(kThreads * kEach));
  std::size_t roster = 0, added = 0;
  // A hundred renames still leave one roster row, because a newer roster takes the place of the
  // queued one.
  for (const auto& r : outbox_rows(dir / "home")) roster += r.kind == "roster";
  EXPECT_EQ(roster, 1u);
  for (const auto& e : drain(rx)) added += e.name() == "message.added";
  EXPECT_EQ(added, static_cast<std::size_t>(kThreads * kEach));
  // Copies saved by parallel writers may commit in either order; the next
  // save writes what memory holds.
  a->save_state_now();
  // Letting go of this App first makes the count below come from the home directory, not from
  // memory.
  a.reset();
  auto again = load_app(dir / "home");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->chat(chat)->unread_count, 0u + kThreads * kEach);
}

TEST(AppRelayUrl, SourcesAreTakenInOrder) {
  TempDir dir;
  EnvGuard env;
  // A value of blanks counts as unset, so it must not hide the address in machine.json.
  env.set("TAVRIN_RELAY_URL", "   ").unset("TAVRIN_DEV").unset("TAVRIN_DEFAULT_RELAY_URL");
  auto m = write_machine(dir / "home");
  m.relay_url = "https://from-machine";
  ASSERT_TRUE(tavrin::config::write_json_private(dir / "home" / "machine.json", m).ok());
  auto a = load_app(dir / "home");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->relay_url(), "https://from-machine");
  // The setting outranks machine.json and loses its trailing slash.
  ASSERT_TRUE(a->set_relay_url(std::string("https://from-settings/")).ok());
  EXPECT_EQ(a->relay_url(), "https://from-settings");
  // The variable is looked up on use: setting it after the load still overrides the saved setting.
  env.set("TAVRIN_RELAY_URL", "https://from-env");
  EXPECT_EQ(a->relay_url(), "https://from-env");
}

TEST(AppLoadFailure, AnUnopenableStoreFailsTheLoad) {
  TempDir dir;
  // A directory in the database file's place makes SQLite fail to open it, even for a user whom
  // file permissions would not stop.
  fs::create_directories(dir / "home" / "tavrin.sqlite3");
  tavrin::config::Config c;
  c.home = dir / "home";
  auto r = app::App::load(c, {.installers = tavrin::serve::subsystems()});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("local store"), std::string::npos) << r.message();
}

}  // namespace
}  // namespace tavrin_test
