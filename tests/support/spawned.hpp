// Spawning a task whose result type has no default value (a Result, say)
// on the test runtime, and waiting for it later.
#pragma once

#include <optional>
#include <utility>

#include "platform/runtime.hpp"
#include "support/async.hpp"

namespace tavrin_test {

template <class T>
tavrin_platform::Task<std::optional<T>> boxed(tavrin_platform::Task<T> task) {
  co_return co_await std::move(task);
}

template <class T>
class Spawned {
 public:
  explicit Spawned(tavrin_platform::Task<T> task)
      : handle_(tavrin_platform::spawn(runtime().executor(), boxed(std::move(task)))) {}
  // Waits for the task's result on the test thread.
  T result() { return std::move(*run(handle_.join())); }

 private:
  tavrin_platform::JoinHandle<std::optional<T>> handle_;
};

}  // namespace tavrin_test

namespace tavrin_test {

// run() for tasks whose result type has no default value.
template <class T>
T run_boxed(tavrin_platform::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  return run(std::move(task), limit);
}

}  // namespace tavrin_test
