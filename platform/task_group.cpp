/*
 * Tracks spawned coroutines in a mutex-guarded map that the group and the completion handlers
 * share through one State, so the map outlives a group destroyed while tasks still run. Spawning
 * enters a task in the map and then launches it; its completion handler removes the entry and
 * wakes the joiners once the map is empty. Cancelling closes the group to new tasks, then fires
 * the token that stops those running.
 */
#include "platform/task_group.hpp"

#include <cstdint>
#include <map>
#include <mutex>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>

#include "platform/log.hpp"
#include "platform/wait.hpp"

namespace tavrin_platform {

struct TaskGroup::State {
  explicit State(std::string n) : name(std::move(n)) {}

  const std::string name;
  const CancellationToken token;
  std::mutex mu;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::string> running;  // by start order
  detail::WaitQueue idle;

  // Waiters are taken under the lock but completed after it is released, so what they do next
  // cannot block on mu. With tasks 1 and 2 running, the end of 1 wakes nobody and the end of 2
  // wakes every joiner.
  void finished(std::uint64_t id) {
    std::vector<detail::Wake> wake;
    {
      std::lock_guard g(mu);
      running.erase(id);
      if (running.empty()) wake = idle.take_all();
    }
    detail::complete_all(std::move(wake));
  }
};

namespace {

constexpr const char* kTaskGroupTarget = "tavrin::runtime";

Task<void> until_idle(std::shared_ptr<TaskGroup::State> s) {
  co_await detail::park(s, s->mu, s->idle, [&] { return s->running.empty(); });
}

}  // namespace

TaskGroup::TaskGroup(std::string name) : s_(std::make_shared<State>(std::move(name))) {}

TaskGroup::~TaskGroup() { cancel(); }

bool TaskGroup::spawn(Executor ex, Task<void> task, std::string what) {
  std::uint64_t id = 0;
  {
    std::lock_guard g(s_->mu);
    if (s_->cancelled) {
      log::debug(kTaskGroupTarget, "not starting a task of a stopped group", {{"group", s_->name}, {"task", what}});
      return false;
    }
    id = s_->next_id++;
    // Entered before co_spawn, so even a task that ends at once finds its entry to erase.
    s_->running.emplace(id, what);
  }
  // The task runs on a strand (the one it is given, or one of its own),
  // where the group's cancellation reaches whatever it awaits through its
  // cancellation slot; a task cancelled this way ends quietly.
  const Executor strand = serialised(ex);
  auto stop = std::make_shared<detail::TaskStop>();
  auto registration = std::make_shared<CancellationToken::Registration>(detail::stop_on_cancel(s_->token, strand, stop));
  boost::asio::co_spawn(strand, detail::until_ended(stop, std::move(task)),
                        boost::asio::bind_cancellation_slot(
                            stop->signal.slot(), [s = s_, id, what = std::move(what), stop, registration](
                                                     std::exception_ptr e, std::exception_ptr failed) {
                              registration->reset();
                              // An exception that escaped until_ended wins over the one it
                              // returned.
                              if (!e) e = failed;
                              if (e && !stop->stopped) {
                                try {
                                  std::rethrow_exception(e);
                                } catch (const std::exception& failure) {
                                  log::warn(kTaskGroupTarget, what + " failed", {{"error", failure.what()}});
                                } catch (...) {
                                  log::warn(kTaskGroupTarget, what + " failed");
                                }
                              }
                              // Comes after the logging, so a joiner resumes only once the failure
                              // has been reported.
                              s->finished(id);
                            }));
  return true;
}

const CancellationToken& TaskGroup::token() const { return s_->token; }

void TaskGroup::cancel() {
  {
    std::lock_guard g(s_->mu);
    // Set before the token fires, so code reacting to the token can no longer spawn here.
    s_->cancelled = true;
  }
  s_->token.cancel();
}

bool TaskGroup::is_cancelled() const {
  std::lock_guard g(s_->mu);
  return s_->cancelled;
}

Task<bool> TaskGroup::join(Clock::duration bound) {
  auto s = s_;
  {
    std::lock_guard g(s->mu);
    if (s->running.empty()) co_return true;
  }
  if (co_await with_timeout(bound, until_idle(s))) co_return true;
  // Tasks may end between the timeout and this snapshot; the answer stays false even if none is
  // left to log.
  for (const auto& what : running()) {
    log::warn(kTaskGroupTarget, "a task did not end in time", {{"group", s->name}, {"task", what}});
  }
  co_return false;
}

Task<void> TaskGroup::join() { co_await until_idle(s_); }

Task<bool> TaskGroup::stop(Clock::duration bound) {
  cancel();
  co_return co_await join(bound);
}

std::vector<std::string> TaskGroup::running() const {
  std::lock_guard g(s_->mu);
  std::vector<std::string> out;
  out.reserve(s_->running.size());
  for (const auto& [id, what] : s_->running) out.push_back(what);
  return out;
}

}  // namespace tavrin_platform
