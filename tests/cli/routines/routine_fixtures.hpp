// Helpers of the routine tests: an App on a temporary home with one bot on
// this Device, routines placed straight into the state with the times a
// test needs, local clock times, and waits for the jobs a pass starts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/runtime/jobs.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/async.hpp"
#include "tests/cli/local_clock.hpp"
#include "tests/cli/turns/turn_fixtures.hpp"

namespace tavrin_test {

struct RoutineFixture : TurnFixture {
  explicit RoutineFixture(const std::string& bot_name = "Ada") : TurnFixture(bot_name) {
    tavrin::runtime::use_executor(runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  }

  // A routine added as a peer's roster would carry it: every time given.
  model::Routine place(const std::string& name, const std::string& schedule, double enabled_at,
                       std::optional<double> last_run_at = std::nullopt, const std::string& bot_id = "") {
    model::Routine r;
    r.id = "rt-" + model::uuid_v4().substr(0, 8);
    r.bot_id = bot_id.empty() ? bot.id : bot_id;
    r.name = name;
    r.prompt = "Do " + name;
    r.schedule = schedule;
    r.is_enabled = true;
    r.enabled_at = r.created_at = enabled_at;
    r.last_run_at = last_run_at;
    app->with_state([&](app::State& s) { s.routines.push_back(r); });
    return r;
  }

  model::Routine get(const std::string& id) {
    auto r = app->routine(id);
    EXPECT_TRUE(r.has_value()) << id;
    return r.value_or(model::Routine{});
  }

  // A clock that always reads `t`.
  static std::function<double()> at(std::int64_t t) {
    return [t] { return static_cast<double>(t); };
  }
};

// The job.started events up to the moment `count` jobs have finished. A
// job's task records the routine's outcome after "job.finished", under its
// chat's lock, so taking each chat's lock once waits for that too.
inline tavrin_platform::Task<std::vector<events::JobStarted>> jobs_until_finished(std::shared_ptr<app::App> app,
                                                                                    app::EventReceiver rx,
                                                                                    std::size_t count) {
  std::vector<events::JobStarted> started;
  std::size_t finished = 0;
  while (finished < count) {
    auto r = co_await rx.recv();
    auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
    if (!v) continue;
    if (auto* s = std::get_if<events::JobStarted>(&v->value.value)) started.push_back(*s);
    if (std::holds_alternative<events::JobFinished>(v->value.value)) ++finished;
  }
  for (const auto& s : started) {
    auto lock = app->chat_lock(s.chat_id);
    auto guard = co_await lock.lock();
  }
  co_return started;
}

}  // namespace tavrin_test
