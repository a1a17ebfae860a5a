// A group of background tasks with one owner: tasks are spawned into it
// by name, its cancellation token reaches every one of them, and the owner
// cancels the group and awaits it with a bound before what the tasks use
// goes away. Once cancelled the group starts nothing new.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin_platform {

class TaskGroup {
 public:
  // `name` says whose tasks these are in the log.
  explicit TaskGroup(std::string name);
  // Cancels the group; the tasks still running end on their own.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `task` on `ex` under the name `what`. A cancelled group refuses
  // it: the task is dropped unstarted and the answer is false. The group's
  // cancellation aborts the task's pending wait, so a task need not poll
  // the token to end.
  bool spawn(Executor ex, Task<void> task, std::string what);

  // Fired by cancel(); children of it end with the group.
  const CancellationToken& token() const;
  void cancel();
  bool is_cancelled() const;

  // Completes once every task has ended, true; or, when `bound` passes
  // first, logs each task still running by name and gives false.
  Task<bool> join(Clock::duration bound);
  // Completes once every task has ended, however long that takes.
  Task<void> join();
  // cancel() then join(bound).
  Task<bool> stop(Clock::duration bound);

  // The names of the tasks still running, oldest first.
  std::vector<std::string> running() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace tavrin_platform
