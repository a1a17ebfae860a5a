// Running jobs, the live turns announced to the app, steering queues and
// the per-chat locks.
#include <algorithm>
#include <stdexcept>

#include "cli/app/app.hpp"
#include "platform/log.hpp"

namespace tavrin::app {

namespace log = tavrin_platform::log;

namespace {

constexpr const char* kJobsTarget = "tavrin::app";

events::JobStarted started(const model::LiveTurn& t) { return {t.chat_id, t.bot_id, t.job_id, t.routine_id}; }
events::JobFinished finished(const model::LiveTurn& t) { return {t.chat_id, t.bot_id, t.job_id, t.routine_id}; }

}  // namespace

// A RunningJob does not hold its own id, which is the key in running_jobs_, so the caller passes
// it in.
model::LiveTurn RunningJob::turn(const std::string& job_id) const {
  return model::LiveTurn{job_id, chat_id, bot_id, routine_id, activity};
}

void App::add_running_job(const std::string& job_id, RunningJob job) {
  std::lock_guard g(running_jobs_mu_);
  running_jobs_[job_id] = std::move(job);
}

// With only_remote set, a job without a runner_id stays in place and the result is nullopt, the
// same as for an unknown id. Otherwise the caller receives the removed record.
std::optional<RunningJob> App::remove_running_job(const std::string& job_id, bool only_remote) {
  std::lock_guard g(running_jobs_mu_);
  auto it = running_jobs_.find(job_id);
  if (it == running_jobs_.end() || (only_remote && !it->second.runner_id)) return std::nullopt;
  auto out = std::move(it->second);
  running_jobs_.erase(it);
  return out;
}

// Signals the job's token and leaves the entry in place; an unknown id is ignored.
void App::cancel_job(const std::string& job_id) {
  std::lock_guard g(running_jobs_mu_);
  if (auto it = running_jobs_.find(job_id); it != running_jobs_.end()) it->second.cancel.cancel();
}

// Signals the chat's jobs held here and returns pairs of job id and Device id for those running
// elsewhere, which the caller has to reach by other means.
std::vector<std::pair<std::string, std::string>> App::cancel_chat(const std::string& chat_id) {
  std::vector<std::pair<std::string, std::string>> remote;
  {
    std::lock_guard g(running_jobs_mu_);
    for (auto& [id, job] : running_jobs_) {
      if (job.chat_id != chat_id) continue;
      job.cancel.cancel();
      if (job.runner_id) remote.emplace_back(id, *job.runner_id);
    }
  }
  const auto me = this_device_id();
  std::lock_guard g(state_mu_);
  for (const auto& [device_id, turns] : state_.device_turns) {
    // This Device's own entry is skipped because its jobs were signalled above, and so are Devices
    // not listed as online.
    if ((me && device_id == *me) || !state_.listed_online.count(device_id)) continue;
    for (const auto& t : turns) {
      if (t.chat_id != chat_id) continue;
      // A job can be in both running_jobs_ and its Device's list. If j1 with runner d2 is also
      // among d2's turns, it is returned once.
      const bool listed =
          std::any_of(remote.begin(), remote.end(), [&](const auto& p) { return p.first == t.job_id; });
      if (!listed) remote.emplace_back(t.job_id, device_id);
    }
  }
  return remote;
}

std::vector<model::LiveTurn> App::turns_here() {
  std::vector<model::LiveTurn> out;
  {
    std::lock_guard g(running_jobs_mu_);
    for (const auto& [id, job] : running_jobs_)
      if (!job.runner_id) out.push_back(job.turn(id));
  }
  // Sorting by job id makes the result independent of the map's own order.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.job_id < b.job_id; });
  return out;
}

// Merges the turns of Devices listed as online with the jobs held here, keyed by job id. Where
// both have a job, the Device's version stays. The two locks are taken one after the other, not
// nested.
std::map<std::string, model::LiveTurn> App::known_turns() {
  std::map<std::string, model::LiveTurn> out;
  {
    std::lock_guard g(state_mu_);
    for (const auto& [device_id, turns] : state_.device_turns) {
      if (!state_.listed_online.count(device_id)) continue;
      for (const auto& t : turns) out[t.job_id] = t;
    }
  }
  std::lock_guard g(running_jobs_mu_);
  for (const auto& [id, job] : running_jobs_)
    if (!out.count(id)) out.emplace(id, job.turn(id));
  return out;
}

std::vector<Json> App::running_turns() {
  std::vector<Json> out;
  for (const auto& [id, t] : known_turns()) {
    Json j = Json::object();
    j["bot_id"] = t.bot_id;
    j["chat_id"] = t.chat_id;
    j["job_id"] = t.job_id;
    j["routine_id"] = t.routine_id ? Json(*t.routine_id) : Json(nullptr);
    out.push_back(std::move(j));
  }
  return out;
}

// An unknown job or an unchanged activity returns early, with no push and no event. The lock must
// be released before turns_changed, which reaches running_jobs_mu_ through known_turns.
void App::set_job_activity(const std::string& job_id, model::JobActivity activity) {
  {
    std::lock_guard g(running_jobs_mu_);
    auto it = running_jobs_.find(job_id);
    if (it == running_jobs_.end()) return;
    if (it->second.activity == activity) return;
    it->second.activity = std::move(activity);
  }
  push_machine_blob_if_changed();
  turns_changed();
}

// Clears the activity of matching jobs without a runner_id. Unlike set_job_activity it neither
// pushes nor announces; the result tells the caller whether anything changed.
bool App::end_turn_activity(const std::string& chat_id, const std::string& bot_id) {
  bool cleared = false;
  std::lock_guard g(running_jobs_mu_);
  for (auto& [id, job] : running_jobs_) {
    if (job.runner_id || job.chat_id != chat_id || job.bot_id != bot_id || !job.activity) continue;
    job.activity.reset();
    cleared = true;
  }
  return cleared;
}

void App::set_device_turns(const std::string& device_id, std::vector<model::LiveTurn> turns) {
  {
    std::lock_guard g(state_mu_);
    auto it = state_.device_turns.find(device_id);
    // A Device without turns has no entry, so an empty list for an unlisted Device counts as
    // unchanged.
    const bool same = it == state_.device_turns.end() ? turns.empty() : it->second == turns;
    if (same) return;
    if (turns.empty())
      state_.device_turns.erase(device_id);
    else
      state_.device_turns[device_id] = turns;
  }
  // A failed store write is logged, and the turns already in memory are still announced.
  try {
    store_.set_device_turns(device_id, turns);
  } catch (const std::exception& e) {
    log::error(kJobsTarget, "keeping another Device's turns", {{"error", e.what()}});
  }
  turns_changed();
}

// A job without a routine_id matches no routine. Jobs with a runner_id count too, but turns known
// only from device_turns do not.
bool App::is_routine_running(const std::string& routine_id) {
  std::lock_guard g(running_jobs_mu_);
  return std::any_of(running_jobs_.begin(), running_jobs_.end(),
                     [&](const auto& p) { return p.second.routine_id == routine_id; });
}

// Compares the turns last announced with those known now and emits the difference: going from {a,
// b} to {b, c} finishes a and starts c. live_turns_mu_ is held throughout, so concurrent calls
// cannot announce the same change twice. known_turns takes state_mu_ and running_jobs_mu_ inside
// it, so callers must hold neither.
void App::turns_changed() {
  // While quiet, live_turns_ is left as it was, so the first call afterwards reports the whole
  // difference.
  if (quiet_.load()) return;
  std::lock_guard g(live_turns_mu_);
  auto known = known_turns();
  for (const auto& [id, t] : live_turns_)
    if (!known.count(id)) emit(events::Event{finished(t)});
  for (const auto& [id, t] : known) {
    auto was = live_turns_.find(id);
    if (was == live_turns_.end()) {
      emit(events::Event{started(t)});
      if (t.activity) emit(events::activity_event(*t.activity, t.chat_id, t.bot_id));
    } else if (t.activity && t.activity != was->second.activity) {
      emit(events::activity_event(*t.activity, t.chat_id, t.bot_id));
    }
  }
  // Storing the new set also records activities that ended without an event, so the same activity
  // starting again is announced.
  live_turns_ = std::move(known);
}

// A chat has one queue, and a later job's queue replaces the earlier one. The job id kept beside
// it lets unregister_steering_queue tell them apart.
void App::register_steering_queue(const std::string& chat_id, const std::string& job_id,
                                  tavrin_agent::agent::AgentMessageQueue queue) {
  std::lock_guard g(steering_mu_);
  steering_queues_.insert_or_assign(chat_id, std::make_pair(job_id, std::move(queue)));
}

std::optional<tavrin_agent::agent::AgentMessageQueue> App::steering_queue(const std::string& chat_id) {
  std::lock_guard g(steering_mu_);
  auto it = steering_queues_.find(chat_id);
  if (it == steering_queues_.end()) return std::nullopt;
  return it->second.second;
}

void App::unregister_steering_queue(const std::string& chat_id, const std::string& job_id) {
  std::lock_guard g(steering_mu_);
  auto it = steering_queues_.find(chat_id);
  // If job 2 has registered before job 1 unregisters, the ids differ and job 2's queue stays.
  if (it != steering_queues_.end() && it->second.first == job_id) steering_queues_.erase(it);
}

// A set promoted_at marks a message as taken, so a later claim that reads it returns false. The
// mark is stored before it is pushed, and a failed write returns false with nothing pushed.
bool App::claim_steering_message(const std::string& chat_id, const std::string& message_id) {
  auto m = message(chat_id, message_id);
  if (!m || m->promoted_at) return false;
  m->promoted_at = config::now_secs();
  try {
    store_.upsert(*m);
  } catch (const std::exception& e) {
    log::error(kJobsTarget, "promoting steering message",
               {{"error", e.what()}, {"chat_id", chat_id}, {"message_id", message_id}});
    return false;
  }
  push_chat_op(model::ChatBlob{model::ChatBlob::Upsert{*m}});
  return true;
}

tavrin_platform::AsyncMutex App::chat_lock(const std::string& chat_id) {
  std::lock_guard g(chat_locks_mu_);
  // The first request for a chat creates its entry; later requests copy that same entry.
  return chat_locks_[chat_id];
}

// The bound applies to each awaited stage, not to the whole. With 5 seconds and two steps that
// have an after part, the stages are given up to 5 + 10 + 5 = 20 seconds.
tavrin_platform::Task<bool> App::stop_work(tavrin_platform::Clock::duration bound) {
  // The subsystems' live work stops first (the shell's commands: a stopped
  // one stays stopped); then the tasks, so that a turn still calling a
  // plugin tool does not meet its server closing under it; then the
  // subsystems reap what they stopped (the commands) and the servers close.
  for (const auto& step : stop_steps_) {
    if (step.before) step.before(*this);
  }
  const bool ended = co_await tasks_.stop(bound);
  bool reaped = true;
  for (const auto& step : stop_steps_) {
    if (!step.after) continue;
    const bool step_ended = co_await step.after(*this, bound);
    // Each step is awaited before its result is combined, so one that fails to end in time does
    // not keep later ones from running.
    reaped = reaped && step_ended;
  }
  const bool closed = co_await mcp_pool().close_all(bound);
  co_return ended && reaped && closed;
}

// Steps can be added only until the slots are sealed. stop_work walks this vector across
// suspensions without a lock, and growing it then would invalidate the iteration.
void App::add_stop_step(StopStep step) {
  if (slots_.sealed()) throw std::logic_error("a stop step is added to the App after its load");
  stop_steps_.push_back(std::move(step));
}

void App::add_removal_step(std::function<void(App&)> step) {
  if (slots_.sealed()) throw std::logic_error("a removal step is added to the App after its load");
  removal_steps_.push_back(std::move(step));
}

// Runs the removal steps in the order they were added. An exception from one leaves the later ones
// unrun.
void App::left_roster() {
  for (const auto& step : removal_steps_) step(*this);
}

}  // namespace tavrin::app
