// Spawning tasks whose value type has no default constructor (such as
// Result<T>): Asio hands a spawned task's value over through a
// default-constructed placeholder, so the value travels in an optional.
// run() itself needs no such box.
#pragma once

#include <optional>
#include <utility>

#include "platform/task.hpp"
#include "support/async.hpp"

namespace tavrin_test {

template <class T>
tavrin_platform::Task<std::optional<T>> as_optional(tavrin_platform::Task<T> task) {
  co_return co_await std::move(task);
}

// The earlier name of tavrin_test::run for such tasks.
template <class T>
T run_value(tavrin_platform::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return run(std::move(task), limit);
}

}  // namespace tavrin_test
