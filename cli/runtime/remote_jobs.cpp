/*
 * Carries a job to the Device its bot runs on and turns what comes back into an outcome index.
 * remote_turn_started registers a waiter under the job id, dispatches, and suspends on the
 * receiver; deliver_job_result finds the sender under that id and wakes it. The waiters and the
 * timings are shared, each behind its own mutex. After a restart resume_sent_jobs rebuilds the
 * waits from stored rows, so it needs the job executor set first. On the Device that ran the job,
 * report_outcome seals the answer.
 */
#include "cli/runtime/remote_jobs.hpp"

#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/runtime/jobs.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"

namespace tavrin::runtime {

namespace log = tavrin_platform::log;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

namespace {

constexpr const char* kRemoteJobsTarget = "tavrin::runtime";
constexpr int kRemoteError = 2;

std::mutex timings_mu;
RemoteTimings current_timings;

// Gives the word that travels in a JobResult; the waiting Device maps it back with
// model::outcome_index. Indexes other than 0 and 1 become "error".
const char* outcome_word(int outcome) {
  if (outcome == 0) return "sent";
  if (outcome == 1) return "pass";
  return "error";
}

// Removes the job's waiter only while it is this wait's own: a waiter that
// was answered or replaced has closed this receiver.
void drop_own_waiter(app::App& app, const std::string& job_id, const ResultReceiver& mine) {
  auto& waiters = result_waiters(app);
  std::lock_guard g(waiters.mu);
  if (!mine.closed()) waiters.senders.erase(job_id);
}

// The end of a wait. The entry goes only while it still stands for the wait:
// when the bot moved here meanwhile, the local run registered itself under
// the same id and finishes that entry itself. The stored row is this wait's
// in either case.
void finish_wait(app::App& app, const std::string& job_id) {
  app.remove_running_job(job_id, true);
  // A store that throws is only logged, so the steps below still run and the turn still gets its
  // outcome.
  try {
    app.store().remove_sent_job(job_id);
  } catch (const std::exception& e) {
    log::error(kRemoteJobsTarget, "dropping a job sent to another Runner", {{"error", e.what()}, {"job_id", job_id}});
  }
  app.push_machine_blob_if_changed();
  app.turns_changed();
}

Task<int> race_result(ResultReceiver result, std::chrono::milliseconds limit, CancellationToken cancel) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto word = result.get();
  auto expired = timer.async_wait(boost::asio::use_awaitable);
  auto stopped = cancel.cancelled();
  auto first = co_await tavrin_platform::race(std::move(word), std::move(expired), std::move(stopped));
  // Index 0 is the result; the timer and the token both count as an error. A result that wins can
  // still be empty, when its sender was dropped without a word.
  if (first.index() != 0) co_return kRemoteError;
  const auto& got = std::get<0>(first);
  co_return got ? model::outcome_index(*got) : kRemoteError;
}

// Seconds left of a wait that began at `sent_at`, within [0, limit]: a row
// from a clock that ran ahead never waits longer than a fresh job would.
double remaining_seconds(double sent_at, double now, double limit) {
  // With a limit of 300 and sent_at 1000: at 1100, 200 seconds are left; at 1400 the difference is
  // -100 and gives 0; at 500 it is 800 and is cut to 300.
  const double left = sent_at + limit - now;
  if (!(left > 0)) return 0;
  return left < limit ? left : limit;
}

// Seals a record to one Device's box key. A failure is logged with the caller's text and gives
// nullopt, so callers skip that one blob and go on.
template <class Record>
std::optional<std::vector<std::uint8_t>> sealed_for(const model::Device& device, const Record& record,
                                                    const char* failure, const std::string& job_id) {
  auto sealed = crypto::seal_json(device.box_pubkey, record);
  if (!sealed) {
    log::warn(kRemoteJobsTarget, failure, {{"error", sealed.message()}, {"job_id", job_id}});
    return std::nullopt;
  }
  return std::move(*sealed);
}

}  // namespace

RemoteTimings remote_timings() {
  std::lock_guard g(timings_mu);
  return current_timings;
}

void set_remote_timings(RemoteTimings timings) {
  std::lock_guard g(timings_mu);
  current_timings = std::move(timings);
}

double remote_now() {
  // The clock is copied out and called after the lock is released, so it may itself use the
  // timings without a deadlock.
  auto clock = remote_timings().now;
  return clock ? clock() : model::now_seconds();
}

ResultWaiters& result_waiters(app::App& app) { return app.slot<ResultWaiters>(); }

tavrin_platform::Result<void> install_result_waiters(app::App& app) {
  app.install<ResultWaiters>();
  return {};
}

ResultReceiver expect_result(app::App& app, const std::string& job_id) {
  auto [tx, rx] = tavrin_platform::oneshot<std::string>();
  auto& waiters = result_waiters(app);
  std::lock_guard g(waiters.mu);
  // Replacing an entry destroys the older sender, which closes its receiver: the earlier wait ends
  // with an error, and drop_own_waiter then leaves this new entry alone.
  waiters.senders.insert_or_assign(job_id, std::move(tx));
  return rx;
}

Task<int> wait_for_result(ResultReceiver result, std::chrono::milliseconds limit, CancellationToken cancel) {
  // The token is checked first, so a cancelled wait gives an error even when an answer is already
  // there.
  if (cancel.is_cancelled()) co_return kRemoteError;
  if (result.closed()) {
    auto word = result.try_get();
    co_return word ? model::outcome_index(*word) : kRemoteError;
  }
  co_return co_await race_result(std::move(result), limit, std::move(cancel));
}

void deliver_job_result(app::App& app, const model::JobResult& result) {
  // Sent under the lock, so a wait that checks whether its waiter is still
  // its own sees either the waiter or the answer.
  auto& waiters = result_waiters(app);
  std::lock_guard g(waiters.mu);
  auto it = waiters.senders.find(result.job_id);
  if (it == waiters.senders.end()) return;
  // The entry is erased before the send, so a second result for the same job finds no waiter and
  // is dropped.
  auto tx = std::move(it->second);
  waiters.senders.erase(it);
  tx.send(result.outcome);
}

int dispatch_job(std::shared_ptr<app::App> app, const model::Job& job) {
  auto bot = app->bot(job.bot_id);
  if (!bot) return kNotAwaited;
  // The runner is read afresh: the bot may have moved here since the job was registered, and then
  // the job runs locally under the same id.
  if (auto me = app->this_device_id(); me && *me == bot->runner_id) {
    spawn_local_job(app, job, std::nullopt);
    return kStartedHere;
  }
  auto device = app->device(bot->runner_id);
  if (!device || device->box_pubkey.empty()) {
    app->notice(job.chat_id, fmt::format("{} is assigned to a Runner this Device does not know yet.", bot->name));
    return kNotAwaited;
  }
  auto sealed = crypto::seal_json(device->box_pubkey, job);
  if (!sealed) {
    app->notice(job.chat_id, fmt::format("Could not address the job to {}: {}", device->name, sealed.message()));
    return kNotAwaited;
  }
  // The raw sealed bytes: the upload encodes them for the relay once.
  app->push_blob(model::blob_kind::kJob, device->id, std::move(*sealed));
  if (!app->relay_url()) {
    app->notice(job.chat_id,
                fmt::format("{} runs on {}, but no relay is configured, so this turn cannot leave this Device.",
                            bot->name, device->name));
    return kNotAwaited;
  }
  if (app->device_is_online(device->id)) return kAwaited;
  app->notice(job.chat_id,
              fmt::format("{} runs on {}, which is offline. This turn waits on the relay until it reconnects.",
                          bot->name, device->name));
  return kNotAwaited;
}

Task<int> remote_turn_started(std::shared_ptr<app::App> app, model::Job job, CancellationToken cancel) {
  // Registered before anything leaves, so an answer that comes at once is kept.
  auto result = expect_result(*app, job.id);
  int outcome = kRemoteError;
  // Only kAwaited leads to a wait; the other results go straight to the clean-up with
  // kRemoteError.
  if (!cancel.is_cancelled() && dispatch_job(app, job) == kAwaited) {
    outcome = co_await wait_for_result(result, remote_timings().result_limit, cancel);
  }
  drop_own_waiter(*app, job.id, result);
  finish_wait(*app, job.id);
  co_return outcome;
}

void resume_sent_jobs(std::shared_ptr<app::App> app) {
  std::vector<app::SentJob> rows;
  try {
    rows = app->store().sent_jobs();
  } catch (const std::exception& e) {
    log::error(kRemoteJobsTarget, "reading the jobs sent to other Runners", {{"error", e.what()}});
    return;
  }
  const auto timings = remote_timings();
  const double limit = std::chrono::duration<double>(timings.result_limit).count();
  const double now = remote_now();
  const auto ex = job_executor();
  // Checked before the loop, so without an executor no entry is registered and no row is deleted.
  if (!ex) {
    log::error(kRemoteJobsTarget, "resuming the jobs sent to other Runners", {{"error", "no executor"}});
    return;
  }
  for (const auto& row : rows) {
    const double left = remaining_seconds(row.sent_at, now, limit);
    if (left > 0 && app->chat(row.chat_id)) {
      CancellationToken cancel;
      app::RunningJob entry;
      entry.chat_id = row.chat_id;
      entry.bot_id = row.bot_id;
      entry.routine_id = row.routine_id;
      entry.runner_id = row.runner_id;
      entry.cancel = cancel;
      app->add_running_job(row.id, std::move(entry));
      auto result = expect_result(*app, row.id);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(left));
      // The lambda captures nothing and takes its values as parameters: those live in the
      // coroutine frame, while captures would vanish with the lambda at the end of this iteration,
      // before the wait is over.
      auto task = [](std::shared_ptr<app::App> app, std::string id, ResultReceiver result,
                     std::chrono::milliseconds wait, CancellationToken cancel) -> Task<void> {
        (void)co_await wait_for_result(result, wait, std::move(cancel));
        drop_own_waiter(*app, id, result);
        finish_job(*app, id);
      };
      // When the spawn is refused no task will end this job, so it is finished here.
      if (!app->tasks().spawn(*ex, task(app, row.id, std::move(result), wait, std::move(cancel)), "job wait")) {
        finish_job(*app, row.id);
      }
      continue;
    }
    try {
      app->store().remove_sent_job(row.id);
    } catch (const std::exception& e) {
      log::error(kRemoteJobsTarget, "dropping a job sent to another Runner", {{"error", e.what()}, {"job_id", row.id}});
    }
  }
  app->turns_changed();
}

void report_outcome(app::App& app, const model::Job& job, int outcome) {
  // Without a known Device and key there is nobody to seal for, so no result leaves.
  auto device = app.device(job.requested_by);
  if (!device || device->box_pubkey.empty()) return;
  const model::JobResult result{job.id, job.chat_id, job.bot_id, outcome_word(outcome)};
  if (auto sealed = sealed_for(*device, result, "sealing the job result", job.id))
    app.push_blob(model::blob_kind::kJobResult, device->id, std::move(*sealed));
}

void cancel_chat(app::App& app, const std::string& chat_id) {
  // Each job is sealed on its own, so an unknown Device or a failed seal skips that job and the
  // rest are still handled.
  for (const auto& [job_id, device_id] : app.cancel_chat(chat_id)) {
    auto device = app.device(device_id);
    if (!device || device->box_pubkey.empty()) continue;
    if (auto sealed = sealed_for(*device, model::JobCancel{job_id}, "sealing job cancellation", job_id))
      app.push_blob(model::blob_kind::kJobCancel, device->id, std::move(*sealed));
  }
}

}  // namespace tavrin::runtime
