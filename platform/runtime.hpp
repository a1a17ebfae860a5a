// The asynchronous runtime: a multi-threaded io_context for tasks, timers
// and sockets, a separate pool for blocking work (file walks, disk I/O,
// SQLite), and helpers to spawn tasks and wait for their results.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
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
  // `threads` == 0 picks two (blocking work goes to blocking_pool(), which
  // grows as it needs, not here). Of them, only
  // `first` start now when it is not 0; start_all() starts the rest (a
  // process that must answer soon starts with fewer, each new thread being
  // a stack to map and a peer every later mapping change must reach).
  explicit Runtime(unsigned threads = 0, unsigned first = 0);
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

  // Starts the threads held back at construction; once, from any thread
  // (a runtime thread included); nothing after shutdown().
  void start_all();

  // Stops the threads; pending tasks are dropped.
  void shutdown();

 private:
  void start_threads(unsigned count);

  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  unsigned wanted_ = 0;
  std::mutex threads_mu_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The process-wide threads for blocking work. One starts when a job comes
// and none is free, up to a bound (jobs past it wait their turn), and each
// ends once it has had no job for a while: an idle process holds none, and
// no more than its work needed.
class BlockingPool {
 public:
  BlockingPool(unsigned max_threads, std::chrono::steady_clock::duration keep_idle);
  // Runs the jobs still queued, then waits for every thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on one of the threads; `f` may be move-only.
  template <class F>
  void post(F f) {
    submit([job = std::make_shared<F>(std::move(f))] { (*job)(); });
  }
  void submit(std::function<void()> job);

  // The threads running now, busy or idle.
  unsigned threads() const;
  // Waits until no more than `n` threads run.
  void wait_threads_at_most(unsigned n) const;

 private:
  void work();

  const unsigned max_threads_;
  const std::chrono::steady_clock::duration keep_idle_;
  mutable std::mutex mu_;
  std::condition_variable ready_;
  mutable std::condition_variable gone_;  // a thread ended
  std::deque<std::function<void()>> jobs_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
  bool stopping_ = false;
};

// The process's pool; never destroyed, as a job may still run at exit.
BlockingPool& blocking_pool();

// Runs `f` on a blocking thread and resumes the awaiting task on its own
// executor with the result; an exception thrown by `f` is rethrown in the
// awaiting task, never lost and never fatal.
//
// g++ 12 destroys a capturing lambda twice when it is a temporary inside
// a co_await expression, so callers name a capturing job before awaiting
// it (`auto job = [dir] {...}; co_await spawn_blocking(job);`), and here the
// initiation is a named local and the job reaches the pool as a plain
// posted function rather than as a lambda coroutine.
namespace detail {
// Blocking threads that are handing a result back and still hold copies of
// the awaiting task's executor. The awaiting task may resume, and its
// runtime go, before such a thread has dropped them, so a runtime waits for
// this count to reach zero before its io_context is destroyed.
inline std::atomic<int> handing_off{0};
struct HandOff {
  HandOff() { handing_off.fetch_add(1); }
  ~HandOff() { handing_off.fetch_sub(1); }
  HandOff(const HandOff&) = delete;
  HandOff& operator=(const HandOff&) = delete;
};
}  // namespace detail

template <class F>
auto spawn_blocking(F f) -> Task<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, std::optional<bool>, std::optional<R>>;
  auto job = std::make_shared<F>(std::move(f));
  auto initiate = [job](auto handler) {
    auto work = std::optional(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler)));
    blocking_pool().post([job, handler = std::move(handler), work = std::move(work)]() mutable {
      std::exception_ptr error;
      Slot result;
      try {
        if constexpr (std::is_void_v<R>) {
          (*job)();
          result = true;
        } else {
          result.emplace((*job)());
        }
      } catch (...) {
        error = std::current_exception();
      }
      detail::HandOff hand_off;
      auto ex = work->get_executor();
      work.reset();
      boost::asio::dispatch(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
        std::move(handler)(error, std::move(result));
      });
    });
  };
  const auto& token = boost::asio::use_awaitable;
  Slot slot = co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                                   void(std::exception_ptr, Slot)>(initiate, token);
  if constexpr (!std::is_void_v<R>) {
    if (!slot) throw BackgroundTaskFailed();
    co_return std::move(*slot);
  }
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
