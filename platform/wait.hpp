// The suspension primitive under the channels, the cancellation token and
// the async mutex: a coroutine parks a handler in a WaitQueue and is woken
// by whoever changes the guarded state. Waits honour per-operation
// cancellation (so they compose with racing and time-outs).
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/task.hpp"

namespace tavrin_platform::detail {

using WaitHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
// Held by pointer: in this Boost, assigning one any_completion_handler to
// another wraps the source instead of moving it (and breaks on an empty one).
using HandlerPtr = std::unique_ptr<WaitHandler>;

struct Waiter {
  HandlerPtr handler;
  Executor executor;  // where the parked task resumes
  bool done = false;     // guarded by the owner's mutex
  bool granted = false;  // set when ownership is handed to this waiter
};
using WaiterPtr = std::shared_ptr<Waiter>;

// A woken waiter: its handler and the executor it resumes on.
struct Wake {
  HandlerPtr handler;
  Executor executor;
  explicit operator bool() const { return static_cast<bool>(handler); }
};

// Runs a handler on its task's executor, never inline (no re-entrancy into
// the waker's critical section).
inline void complete(Wake w, boost::system::error_code ec = {}) {
  if (!w.handler) return;
  boost::asio::post(w.executor, [h = std::move(w.handler), ec]() mutable { (*h)(ec); });
}

// FIFO of parked waiters; every member is used under the owner's mutex.
class WaitQueue {
 public:
  void push(WaiterPtr w) { q_.push_back(std::move(w)); }
  void remove(const WaiterPtr& w) {
    for (auto it = q_.begin(); it != q_.end(); ++it) {
      if (*it == w) {
        q_.erase(it);
        return;
      }
    }
  }
  bool empty() const { return q_.empty(); }
  // Waiters still parked (a woken one may sit in the queue until popped).
  std::size_t size() const {
    std::size_t n = 0;
    for (const auto& w : q_) n += w->done ? 0 : 1;
    return n;
  }
  // Takes the first waiter's handler (marking it done); empty when none.
  Wake take_one(bool grant = false) {
    while (!q_.empty()) {
      auto w = std::move(q_.front());
      q_.pop_front();
      if (w->done) continue;
      w->done = true;
      w->granted = grant;
      return Wake{std::move(w->handler), w->executor};
    }
    return {};
  }
  std::vector<Wake> take_all() {
    std::vector<Wake> out;
    while (auto h = take_one()) out.push_back(std::move(h));
    return out;
  }

 private:
  std::deque<WaiterPtr> q_;
};

inline void complete_all(std::vector<Wake> hs) {
  for (auto& h : hs) complete(std::move(h));
}

// The parking itself, completing through `token`: woken, or with
// operation_aborted once the awaiting operation is cancelled. The arguments
// are the caller's and must outlive the wait (they live in its frame).
template <class Token, class Ready>
auto park_op(Token token, std::shared_ptr<void>& keep, std::mutex& mu, WaitQueue& queue, Ready& ready, WaiterPtr& w) {
  return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
      [&](auto handler) {
        // Wrap first: the wrapper installs its own cancellation state on the
        // handler's slot, so our cancellation hook goes on the wrapper's.
        auto h = std::make_unique<WaitHandler>(std::move(handler));
        auto slot = boost::asio::get_associated_cancellation_slot(*h);
        std::unique_lock lk(mu);
        if (ready()) {
          lk.unlock();
          complete(Wake{std::move(h), w->executor});
          return;
        }
        if (slot.is_connected()) {
          slot.assign([keep, &mu, &queue, w](boost::asio::cancellation_type) {
            Wake h;
            {
              std::lock_guard g(mu);
              if (w->done) return;
              w->done = true;
              queue.remove(w);
              h = Wake{std::move(w->handler), w->executor};
            }
            complete(std::move(h), boost::asio::error::operation_aborted);
          });
        }
        w->handler = std::move(h);
        queue.push(w);
      },
      token);
}

// Suspends until the waiter is woken through `queue`, or returns at once
// when `ready()` (evaluated under `mu`) already holds. `keep` keeps the
// owner of `mu` and `queue` alive while the wait is parked. Throws
// boost::system::system_error(operation_aborted) when the awaiting
// operation is cancelled.
template <class Ready>
Task<void> park(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& queue, Ready ready,
                WaiterPtr w = std::make_shared<Waiter>()) {
  w->executor = co_await boost::asio::this_coro::executor;
  co_await park_op(boost::asio::use_awaitable, keep, mu, queue, ready, w);
}

// As park, but true once woken and false, without throwing, when the
// awaiting operation is cancelled: for a wait that loses a race over and
// over, where an exception unwinding each frame of the loser would cost
// more than the wait.
template <class Ready>
Task<bool> park_unless_cancelled(std::shared_ptr<void> keep, std::mutex& mu, WaitQueue& queue, Ready ready,
                                 WaiterPtr w = std::make_shared<Waiter>()) {
  w->executor = co_await boost::asio::this_coro::executor;
  const auto [ec] = co_await park_op(boost::asio::as_tuple(boost::asio::use_awaitable), keep, mu, queue, ready, w);
  co_return !ec;
}

}  // namespace tavrin_platform::detail
