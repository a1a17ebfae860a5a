// Jobs whose bot runs on another Device: the job is sealed to that Runner's
// box key and queued for it, this Device shows it as running while it waits
// for the Runner's result (at most five minutes), the wait survives a
// restart through its stored row, and stopping a chat tells the Runners.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cli/model/job.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::runtime {

// How long this Device waits for a Runner's result, and its clock in Unix
// seconds; tests shorten the one and set the other.
struct RemoteTimings {
  std::chrono::milliseconds result_limit{std::chrono::seconds(300)};
  std::function<double()> now;  // empty: the system clock
};
RemoteTimings remote_timings();
void set_remote_timings(RemoteTimings timings);
// Unix seconds by the clock above; 0 before 1970.
double remote_now();

// What dispatch_job did with a job.
inline constexpr int kStartedHere = 0;  // the bot runs here now; the job was started here
inline constexpr int kAwaited = 1;      // queued for an online Runner; wait for its result
inline constexpr int kNotAwaited = 2;   // not sent, or sent to a Runner that is away

// Runs the sending side of a job already registered with its Runner id:
// dispatches it, waits for the result, and unregisters it.
tavrin_platform::Task<int> remote_turn_started(std::shared_ptr<app::App> app, model::Job job,
                                               tavrin_platform::CancellationToken cancel);
int dispatch_job(std::shared_ptr<app::App> app, const model::Job& job);

using ResultReceiver = tavrin_platform::OneShotReceiver<std::string>;

// The waiters for Runners' results, by job id, in the App's slot for them.
struct ResultWaiters {
  std::mutex mu;
  std::unordered_map<std::string, tavrin_platform::OneShotSender<std::string>> senders;
};
ResultWaiters& result_waiters(app::App& app);
tavrin_platform::Result<void> install_result_waiters(app::App& app);

// Registers the job's waiter, closing an earlier one of the same id.
ResultReceiver expect_result(app::App& app, const std::string& job_id);
// The outcome index of the first of: the result word, a closed channel, the
// time limit, the token.
tavrin_platform::Task<int> wait_for_result(ResultReceiver result, std::chrono::milliseconds limit,
                                           tavrin_platform::CancellationToken cancel);
// Hands a Runner's result to the job's waiter; dropped when none waits.
void deliver_job_result(app::App& app, const model::JobResult& result);
// Once at start: waits again for the stored jobs that are still within the
// limit and whose chat exists, and deletes the other rows.
void resume_sent_jobs(std::shared_ptr<app::App> app);

// Sends the outcome of a job that ran here to the Device that asked for it.
void report_outcome(app::App& app, const model::Job& job, int outcome);

// "chats.stop" for the jobs (the caller stops the chat's command sessions
// first): stops the chat's jobs here and asks the Runners of its other jobs
// to cancel theirs.
void cancel_chat(app::App& app, const std::string& chat_id);

}  // namespace tavrin::runtime
