/*
 * Runs routines on a timer: a coroutine sleeps for a period, then calls tick for one pass. The
 * pass copies the enabled routines out of the state, keeps those that are due and belong to a bot
 * of this Device, and compares the latest sign of the user with the away limit. The due ones are
 * then either started together as local jobs or paused together with a notice. Errors go to the
 * log, so that the loop lives on.
 */
#include "cli/routines/scheduler.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/model/message.hpp"
#include "cli/routines/operations.hpp"
#include "cli/app/run_records.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/model/schedule.hpp"
#include "platform/log.hpp"

namespace tavrin::routines {

namespace log = tavrin_platform::log;
using tavrin::schedule::saturating_seconds;

namespace {

constexpr const char* kSchedulerTarget = "tavrin::routines";

struct Snapshot {
  std::vector<model::Routine> enabled;  // in the state's order
  // Paused routines count here too, so resuming or creating one routine restarts the away period
  // for the others as well.
  std::optional<std::int64_t> latest;   // the latest creation or resume of any routine
};

// The only part of the pass under the State lock: plain copies. The next
// runs are worked out after the lock is released.
Snapshot snapshot(app::App& app) {
  return app.with_state([](app::State& s) {
    Snapshot out;
    for (const auto& r : s.routines) {
      const auto at = std::max(saturating_seconds(r.enabled_at), saturating_seconds(r.created_at));
      out.latest = out.latest ? std::max(*out.latest, at) : at;
      if (r.is_enabled) out.enabled.push_back(r);
    }
    return out;
  });
}

std::optional<std::int64_t> last_user_message_at(app::App& app) {
  try {
    return app.store().last_user_at();
  } catch (const std::exception& e) {
    log::warn(kSchedulerTarget, "reading the newest user message", {{"error", e.what()}});
    return std::nullopt;
  }
}

// Whether more than the away limit lies between the reference and now; a
// reference so far back that the difference overflows is long ago.
bool away_since(std::int64_t reference, std::int64_t now) {
  std::int64_t gap;
  // The subtraction overflows only when the signs differ. With a negative reference the true gap
  // is too large to hold, so it counts as away; with a positive one, now lies far before it.
  if (__builtin_sub_overflow(now, reference, &gap)) return reference < 0;
  // A gap of exactly 604800 seconds still starts the routines; 604801 pauses them.
  return gap > kAwayLimit;
}

std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

void start(app::App& app, const std::vector<model::Routine>& due, double now) {
  for (const auto& r : due) {
    (void)app::routine_started(app, r.id, now);
    // The start is recorded before the job is built, so a routine whose job cannot be built has
    // its start recorded too; it is logged and the rest go on.
    auto job = job_for(app, r, now);
    if (!job) {
      log::warn(kSchedulerTarget, "starting a routine", {{"error", job.message()}, {"routine", r.name}});
      continue;
    }
    runtime::spawn_local_job(app.shared_from_this(), std::move(*job), std::nullopt);
  }
}

void pause_while_away(app::App& app, const std::vector<model::Routine>& due) {
  // Grouped by bot, so a bot with three due routines posts one notice naming the three.
  std::map<std::string, std::vector<std::string>> by_bot;
  for (const auto& r : due) {
    (void)app.update_routine(r.id, [](model::Routine& x) {
      x.is_enabled = false;
      x.paused_reason = kAwayReason;
    });
    by_bot[r.bot_id].push_back(r.name);
  }
  for (const auto& [bot_id, names] : by_bot) {
    auto chat = app.dm_with(bot_id);
    // The routines are paused by now; a bot without a direct chat just gets no notice.
    if (!chat) continue;
    const std::string text = "Routines paused while you were away: " + join(names) + ". Nobody has written in " +
                             std::to_string(kAwayLimit / 86400) +
                             " days, so they stopped to avoid wasted spend. Turn them back on from this chat's "
                             "inspector, or ask here.";
    app.upsert_message(
        model::Message::create(chat->id, model::Author::system(), model::Body{model::Body::Notice{text, std::nullopt}}),
        true);
  }
}

}  // namespace

void tick(app::App& app, const WallClock& clock) {
  const auto me = app.this_device_id();
  if (!me) return;
  // A clock before 1970 counts as 0. The fraction is kept for the start times, while the due and
  // away checks use whole seconds.
  const double now_exact = std::max(0.0, clock ? clock() : config::now_secs());
  const std::int64_t now = saturating_seconds(now_exact);

  const Snapshot snap = snapshot(app);
  std::vector<model::Routine> due;
  for (const auto& r : snap.enabled) {
    const auto next = r.next_run_at();
    // A run due at 1000 is taken at 1000 or at any later pass, however late.
    if (!next || *next > now) continue;
    const auto bot = app.bot(r.bot_id);
    if (!bot || bot->runner_id != *me) continue;  // its Runner's scheduler starts it
    // A routine skipped here is not marked in any way, so the next pass looks at it again.
    if (app.is_routine_running(r.id)) continue;
    due.push_back(r);
  }
  if (due.empty()) return;

  std::optional<std::int64_t> reference = snap.latest;
  if (const auto last = last_user_message_at(app); last && (!reference || *last > *reference)) reference = last;
  if (reference && away_since(*reference, now)) {
    pause_while_away(app, due);
  } else {
    start(app, due, now_exact);
  }
}

tavrin_platform::Task<void> run(std::shared_ptr<app::App> app) {
  SchedulerOptions options;
  auto passes = run(std::move(app), std::move(options));
  co_await std::move(passes);
}

tavrin_platform::Task<void> run(std::shared_ptr<app::App> app, SchedulerOptions options) {
  for (;;) {
    if (options.cancel) {
      auto slept = tavrin_platform::sleep_for(options.period, *options.cancel);
      // False means the token fired, which ends the task without another pass. A pass under way is
      // not interrupted, as tick does not get the token.
      if (!co_await std::move(slept)) co_return;
    } else {
      auto slept = tavrin_platform::sleep_for(options.period);
      co_await std::move(slept);
    }
    try {
      tick(*app, options.now);
    } catch (const std::exception& e) {
      // One failed pass never ends the scheduler.
      log::warn(kSchedulerTarget, "a scheduler pass failed", {{"error", e.what()}});
    }
  }
}

}  // namespace tavrin::routines
