// The asynchronous runtime: a multi-threaded io_context for tasks, timers
// and sockets, a separate pool for blocking work (file walks, disk I/O,
// SQLite), and helpers to spawn tasks and wait for their results.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/channel.hpp"
#include "platform/task.hpp"

namespace tavrin_platform {

// Thrown by spawn_blocking when the job could not produce a result for a
// reason other than its own exception (the pool is gone).
struct BackgroundTaskFailed : std::runtime_error {
  BackgroundTaskFailed() : std::runtime_error("background task failed") {}
};

class Runtime {
 public:
  // `threads` == 0 picks the number of cores (at least 2).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  Executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io_context() { return io_; }

  // Runs `task` on the runtime and waits for it on this (non-runtime)
  // thread; rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    auto fut = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return fut.get();
  }

  // Stops the threads; pending tasks are dropped.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// The process-wide pool of threads for blocking work.
boost::asio::thread_pool& blocking_pool();

// Runs `f` on a blocking thread and resumes the awaiting task on its own
// executor with the result; an exception thrown by `f` is rethrown in the
// awaiting task, never lost and never fatal.
namespace detail {
template <class F>
Task<std::invoke_result_t<F>> run_blocking_job(std::shared_ptr<F> f) {
  co_return (*f)();
}
}  // namespace detail

template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  // The job is held by a shared pointer rather than captured by a coroutine
  // lambda: g++ 12 destroys such captures twice.
  auto job = std::make_shared<F>(std::move(f));
  auto pool_ex = blocking_pool().get_executor();
  co_return co_await boost::asio::co_spawn(pool_ex, detail::run_blocking_job(std::move(job)),
                                           boost::asio::use_awaitable);
}

// Starts a task that nobody waits for; an escaping exception is logged.
void spawn_detached(Executor ex, Task<void> task, std::string what = "background task");

// A spawned task whose result can be awaited (once).
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(OneShotReceiver<std::pair<std::exception_ptr, std::optional<T>>> rx) : rx_(std::move(rx)) {}
  // The task's result; rethrows its exception.
  Task<T> join() {
    auto r = co_await rx_.get();
    if (!r) throw BackgroundTaskFailed();
    if (r->first) std::rethrow_exception(r->first);
    co_return std::move(*r->second);
  }

 private:
  OneShotReceiver<std::pair<std::exception_ptr, std::optional<T>>> rx_;
};

template <>
class JoinHandle<void> {
 public:
  explicit JoinHandle(OneShotReceiver<std::exception_ptr> rx) : rx_(std::move(rx)) {}
  Task<void> join() {
    auto r = co_await rx_.get();
    if (!r) throw BackgroundTaskFailed();
    if (*r) std::rethrow_exception(*r);
  }

 private:
  OneShotReceiver<std::exception_ptr> rx_;
};

template <class T>
JoinHandle<T> spawn(Executor ex, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    auto [tx, rx] = oneshot<std::exception_ptr>();
    boost::asio::co_spawn(ex, std::move(task),
                          [tx = std::make_shared<OneShotSender<std::exception_ptr>>(std::move(tx))](
                              std::exception_ptr e) mutable { tx->send(e); });
    return JoinHandle<void>(std::move(rx));
  } else {
    using P = std::pair<std::exception_ptr, std::optional<T>>;
    auto [tx, rx] = oneshot<P>();
    boost::asio::co_spawn(ex, std::move(task),
                          [tx = std::make_shared<OneShotSender<P>>(std::move(tx))](std::exception_ptr e,
                                                                                    T v) mutable {
                            if (e)
                              tx->send(P{e, std::nullopt});
                            else
                              tx->send(P{nullptr, std::optional<T>(std::move(v))});
                          });
    return JoinHandle<T>(std::move(rx));
  }
}

}  // namespace tavrin_platform
