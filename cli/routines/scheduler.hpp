// The routine scheduler of this Device: every 30 seconds one pass starts
// the due routines of the bots this Device runs, each as a job in the bot's
// direct chat, and never a second run of a routine whose run is going.
// When nobody has written for more than seven days, the due routines are
// paused instead and each bot says so once in its direct chat.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::routines {

inline constexpr std::chrono::seconds kPeriod{30};
inline constexpr std::int64_t kAwayLimit = 604800;  // seven days
inline constexpr const char* kAwayReason = "away";

// Unix seconds as a floating-point number, 0 before 1970.
using WallClock = std::function<double()>;

struct SchedulerOptions {
  std::chrono::steady_clock::duration period = kPeriod;
  WallClock now;  // the process clock when empty
  // Ends the task when it fires. Without one the task runs until the
  // process ends: a sleep parked on a token would keep its frame (and the
  // App) alive past the runtime.
  std::optional<tavrin_platform::CancellationToken> cancel;
};

// One pass at the time `now` gives (the process clock when empty).
void tick(app::App& app, const WallClock& now = {});

// Sleeps a period, then runs a pass, until the token (if any) fires; a
// pass that takes long delays the next, so passes never overlap.
tavrin_platform::Task<void> run(std::shared_ptr<app::App> app);
tavrin_platform::Task<void> run(std::shared_ptr<app::App> app, SchedulerOptions options);

}  // namespace tavrin::routines
