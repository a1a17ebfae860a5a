// The routine scheduler: one pass over 1000 routines of 50 bots in the
// America/New_York time zone, none of them due (a pass's ordinary case),
// beside working out the same next runs alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "cli/app/app.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/config/config.hpp"
#include "cli/model/keys.hpp"
#include "cli/routines/scheduler.hpp"

namespace fs = std::filesystem;
namespace app = tavrin::app;
namespace model = tavrin::model;

namespace {

// Measures a scheduler pass over 50 × 20 = 1,000 routines, and beside it the bare calculation of
// their next runs. Both benchmarks share one home, built on first use, with its bots and routines
// placed straight into the app's state. The pass runs against a clock stopped at the moment the
// home was built, while the other works on a copy of the routines and leaves the app out of the
// timed part.
constexpr int kBots = 50;
constexpr int kPerBot = 20;

// A mix of the schedules people write: intervals, daily and weekday times,
// a few hours a day, days of the month.
const char* const kSchedules[] = {"every 30m", "every 2h",    "every 1d",       "0 9 * * *",   "0 9 * * 1-5",
                                  "30 8 * * sat,sun", "0 9,17 * * *", "0 9 1,15 * *", "*/15 * * * *", "0 */6 * * *"};

struct Home {
  fs::path dir;
  std::shared_ptr<app::App> app;
  // Read once in the constructor; the routines' timestamps and the clock given to the scheduler
  // both derive from it, so they stay consistent however long the run takes.
  double now = 0;

  Home() {
    // Set before the app loads and before any schedule is worked out; tzset makes the C library
    // take up the change, which holds for the whole process.
    setenv("TZ", "America/New_York", 1);
    tzset();
    dir = fs::temp_directory_path() / ("tavrin-bench-routines-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    tavrin::keys::MachineFile m;
    m.machine_secret = tavrin::keys::b64(tavrin::keys::random_key());
    // Random bytes rather than keys derived from an identity, as no relay is set up here to
    // register them.
    m.identity_pubkey = tavrin::keys::b64(tavrin::keys::random_key());
    m.content_pubkey = tavrin::keys::b64(tavrin::keys::random_key());
    m.account_dek = tavrin::keys::b64(tavrin::keys::random_key());
    m.name = "bench";
    m.os = "linux";
    (void)tavrin::config::write_json_private(dir / "machine.json", m);
    tavrin::config::Config c;
    c.home = dir;
    app = *app::App::load(c, {.installers = tavrin::serve::subsystems()});
    const auto me = *app->this_device_id();
    now = tavrin::config::now_secs();
    app->with_state([&](app::State& s) {
      for (int b = 0; b < kBots; ++b) {
        model::Bot bot;
        bot.id = "bot-" + std::to_string(b);
        bot.name = "Bot " + std::to_string(b);
        bot.runner_id = me;
        s.bots.push_back(bot);
        for (int r = 0; r < kPerBot; ++r) {
          model::Routine routine;
          routine.id = "rt-" + std::to_string(b) + "-" + std::to_string(r);
          routine.bot_id = bot.id;
          routine.name = "Routine " + std::to_string(r);
          routine.prompt = "Do the thing";
          // Bot 3's routine 9 gets entry (3 + 9) % 10 = 2, "every 1d". With 20 routines and 10
          // schedules, each bot has every schedule twice, starting at a different place from its
          // neighbour.
          routine.schedule = kSchedules[(b + r) % std::size(kSchedules)];
          routine.is_enabled = true;
          // An hour back, so that the last run below falls after the routine was enabled.
          routine.enabled_at = routine.created_at = now - 3600;
          routine.last_run_at = now - 1;  // just ran: nothing is due
          s.routines.push_back(routine);
        }
      }
    });
  }
  ~Home() {
    app.reset();
    fs::remove_all(dir);
  }
};

// Both benchmarks call this ahead of their loops, so the set-up is not timed.
Home& home() {
  static Home h;
  return h;
}

void BM_TickOver1000Routines(benchmark::State& st) {
  auto& h = home();
  const double now = h.now;
  // A moving clock would let routines come due during a long run, and the passes would then
  // measure different work.
  const tavrin::routines::WallClock clock = [now] { return now; };
  for (auto _ : st) tavrin::routines::tick(*h.app, clock);
}
BENCHMARK(BM_TickOver1000Routines)->Unit(benchmark::kMillisecond);

void BM_NextRunOf1000RoutinesAlone(benchmark::State& st) {
  auto& h = home();
  // Copied out once, so the loop pays for neither the copy nor access to the app's state.
  const auto routines = h.app->with_state([](app::State& s) { return s.routines; });
  for (auto _ : st) {
    for (const auto& r : routines) benchmark::DoNotOptimize(r.next_run_at());
  }
}
BENCHMARK(BM_NextRunOf1000RoutinesAlone)->Unit(benchmark::kMillisecond);

}  // namespace
