// Runs coroutines to completion inside a test.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>

#include <memory>
#include <optional>
#include <type_traits>

#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"

namespace tavrin_platform::http {
class Client;
}

namespace tavrin_test {

// One runtime for the whole test process (four threads, so races between
// tasks really happen).
tavrin_platform::Runtime& runtime();

// Cancels the group and awaits its tasks, as a fixture does before what
// they use goes; a task still running after a minute fails the test (and
// is logged by name). On a thread of the runtime (a fixture dropped by a
// task) it can only cancel.
void end_tasks(tavrin_platform::TaskGroup& group);
// The same for a task that ends the work itself (an App's stop_work).
void end_tasks(const std::function<tavrin_platform::Task<bool>(std::chrono::seconds)>& stop);

// A hold on the end of the running test: a test ends only once every hold
// taken during it is released, so what a fixture's own tasks still keep
// alive when the test lets go (an App, say) goes inside that test, never
// beside the next one or the process's exit. Its release wakes the wait.
std::shared_ptr<void> hold_test_end();

// One HTTP client for the whole test process. It is shut down before the
// runtime goes, so a transfer still in flight at exit (a detached session
// end, say) wakes its task while the task's executor still exists.
std::shared_ptr<tavrin_platform::http::Client> http_client();

// Runs `task` on the shared runtime; fails the test by throwing when it
// takes longer than `limit`. The one place a test's task is spawned, raced
// and waited for, so that machinery is compiled once, not once per result
// type of every test.
void run_erased(tavrin_platform::Task<void> task, std::chrono::milliseconds limit);

// Runs `task` on the shared runtime and returns its result; fails the
// test by throwing when it takes longer than `limit`.
template <class T>
T run(tavrin_platform::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  if constexpr (std::is_void_v<T>) {
    run_erased(std::move(task), limit);
  } else {
    std::optional<T> out;
    auto keep = [](tavrin_platform::Task<T> t, std::optional<T>& into) -> tavrin_platform::Task<void> {
      into.emplace(co_await std::move(t));
    };
    run_erased(keep(std::move(task), out), limit);
    return std::move(*out);
  }
}

}  // namespace tavrin_test
