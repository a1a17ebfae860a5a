// Cancellation tokens: a shared signal that long operations poll or await.
// Copies share one signal; a child token is cancelled with its parent but
// never the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/task.hpp"
#include "platform/wait.hpp"

namespace tavrin_platform {

namespace detail {
struct TokenState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<TokenState>> children;
  WaitQueue waiters;
};
}  // namespace detail

class CancellationToken {
 public:
  // Unregisters its callback when destroyed.
  class Registration {
   public:
    Registration() = default;
    Registration(std::weak_ptr<detail::TokenState> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }
    Registration& operator=(Registration&& o) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration() { reset(); }
    void reset();

   private:
    std::weak_ptr<detail::TokenState> state_;
    std::uint64_t id_ = 0;
  };

  CancellationToken();

  void cancel() const;
  bool is_cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }
  CancellationToken child() const;

  // Runs `fn` once on cancellation (at once, on this thread, when already
  // cancelled). `fn` may run on any thread and must not block.
  [[nodiscard]] Registration on_cancel(std::function<void()> fn) const;

  // Completes when the token is cancelled.
  Task<void> cancelled() const;

 private:
  explicit CancellationToken(std::shared_ptr<detail::TokenState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::TokenState> state_;
};

// Cancels its token when dropped: a spawned task runs under `token()` and
// ends as soon as it is cancelled. A sign-in holds the guard of its waiting
// task for its whole life, so every way out of the sign-in stops the wait
// and closes its listener.
class AbortOnDrop {
 public:
  explicit AbortOnDrop(CancellationToken token) : token_(std::move(token)) {}
  AbortOnDrop(AbortOnDrop&&) = default;
  AbortOnDrop& operator=(AbortOnDrop&&) = delete;
  AbortOnDrop(const AbortOnDrop&) = delete;
  AbortOnDrop& operator=(const AbortOnDrop&) = delete;
  ~AbortOnDrop() { token_.cancel(); }

  void abort() const { token_.cancel(); }
  const CancellationToken& token() const { return token_; }

 private:
  CancellationToken token_;
};

// Thrown where an operation gives up because its token fired.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("Operation aborted") {}
};

// Thrown by with_timeout_or_throw when the time-out fires first.
struct TimedOut : std::runtime_error {
  TimedOut() : std::runtime_error("operation timed out") {}
};

using Clock = std::chrono::steady_clock;

// Sleeps for `d`; false when the token fired first.
Task<bool> sleep_for(Clock::duration d, const CancellationToken& token);
Task<void> sleep_for(Clock::duration d);

namespace detail {
// The `||` of Asio's awaitable operators waits for the first operation that
// succeeds: a task that throws would be passed over and the race would wait
// for the other side (a time-out reported instead of the error, or a hang
// until the token fires). Catching the exception as a value makes the
// task's failure end the race; the caller rethrows it. A task raced
// against a stop (or_cancel, with_timeout) hands its failure back the same
// way.
template <class T>
struct Captured {
  std::exception_ptr error;
  std::optional<T> value;
};

template <class T>
Task<Captured<T>> capture(Task<T> task) {
  Captured<T> out;
  try {
    out.value.emplace(co_await std::move(task));
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

inline Task<std::exception_ptr> capture(Task<void> task) {
  std::exception_ptr error;
  try {
    co_await std::move(task);
  } catch (...) {
    error = std::current_exception();
  }
  co_return error;
}
}  // namespace detail

// Whether `ex` is a strand, which runs one handler at a time.
bool is_strand(const Executor& ex);
// `ex` itself when it is a strand, else a new strand of it.
Executor serialised(const Executor& ex);

namespace detail {
struct StrandCancel {
  boost::asio::cancellation_signal signal;
};
}  // namespace detail

// Runs a race on a strand: the caller's own when it runs on one, else a
// new strand of the caller's executor. The racing operators cancel the
// losing side through its cancellation slot, which is only safe when both
// sides and the emission are serialised; on the multi-threaded runtime they
// would otherwise touch one coroutine's cancellation state from two threads
// at once.
//
// On a new strand, the caller's cancellation reaches the race through a
// signal shared with every posted emission, never directly: co_spawn's own
// forwarding posts a raw pointer to its signal onto the strand, and when
// the race finishes before that post runs the signal is already freed.
// Emitting on the strand keeps co_spawn's forwarding inline, and the shared
// signal outlives it.
template <class T>
Task<T> on_strand(Task<T> race) {
  auto ex = co_await boost::asio::this_coro::executor;
  // Already serialised: the race's operations and the caller's
  // cancellation all reach it on this strand.
  if (is_strand(ex)) co_return co_await std::move(race);
  auto strand = boost::asio::make_strand(ex);
  auto forward = std::make_shared<detail::StrandCancel>();
  boost::asio::cancellation_state outer = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot slot = outer.slot();
  if (slot.is_connected()) {
    slot.assign([forward, strand](boost::asio::cancellation_type_t type) {
      boost::asio::post(strand, [forward, type] { forward->signal.emit(type); });
    });
  }
  auto completion = boost::asio::bind_cancellation_slot(forward->signal.slot(), boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(strand, std::move(race), completion);
}

namespace detail {
// The stop of a task raced against something outside it (a token, a
// timer): the task runs on a strand with its cancellation slot bound to
// `signal`, and the stop is emitted on that strand while the task runs.
// Nothing else races, so when the task wins nothing is left to unwind, and
// when the stop wins only the task's own wait ends. Every member is used on
// the strand.
struct TaskStop {
  enum class Phase { waiting, running, ended };
  boost::asio::cancellation_signal signal;
  Phase phase = Phase::waiting;
  bool stopped = false;    // the token or the timer came first
  bool cancelled = false;  // the caller's cancellation came before the task began
  std::optional<boost::asio::steady_timer> timer;

  // `by_race`: the token or the timer, not the caller's cancellation passed
  // on. A stop that comes before the task began (the signal may not be
  // bound yet) keeps it from beginning at all.
  void stop(boost::asio::cancellation_type_t type, bool by_race) {
    if (phase == Phase::ended) return;
    if (by_race) {
      stopped = true;
    } else if (phase == Phase::waiting) {
      cancelled = true;
    }
    if (phase == Phase::running) signal.emit(type);
  }
  void end() {
    phase = Phase::ended;
    if (timer) timer->cancel();
  }
};

// What capture() gives for a task of T.
template <class T>
using CapturedOf = std::conditional_t<std::is_void_v<T>, std::exception_ptr, Captured<T>>;

// Runs `task` under `stop`, on the strand the stop is emitted on; a task
// stopped before it began is dropped unstarted (ended with
// operation_aborted when the caller's cancellation stopped it).
template <class T>
Task<CapturedOf<T>> until_ended(std::shared_ptr<TaskStop> stop, Task<T> task) {
  if (stop->stopped || stop->cancelled) {
    stop->end();
    CapturedOf<T> none{};
    if (stop->cancelled && !stop->stopped) {
      auto aborted = std::make_exception_ptr(boost::system::system_error(boost::asio::error::operation_aborted));
      if constexpr (std::is_void_v<T>) {
        none = aborted;
      } else {
        none.error = aborted;
      }
    }
    co_return none;
  }
  stop->phase = TaskStop::Phase::running;
  auto ended = co_await capture(std::move(task));
  stop->end();
  co_return ended;
}

// Runs `task` (captured) on `strand` under `stop`, which the caller's own
// cancellation reaches too, as on_strand passes it on.
template <class T>
Task<CapturedOf<T>> run_stoppable(Executor strand, std::shared_ptr<TaskStop> stop, Task<T> task) {
  boost::asio::cancellation_state outer = co_await boost::asio::this_coro::cancellation_state;
  boost::asio::cancellation_slot slot = outer.slot();
  if (slot.is_connected()) {
    slot.assign([stop, strand](boost::asio::cancellation_type_t type) {
      boost::asio::post(strand, [stop, type] { stop->stop(type, false); });
    });
  }
  auto completion = boost::asio::bind_cancellation_slot(stop->signal.slot(), boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(strand, until_ended(stop, std::move(task)), completion);
}

// Stops the task under `stop` on `strand` when `token` fires; until the
// registration goes.
inline CancellationToken::Registration stop_on_cancel(const CancellationToken& token, const Executor& strand,
                                                      const std::shared_ptr<TaskStop>& stop) {
  return token.on_cancel([stop, strand] {
    boost::asio::post(strand, [stop] { stop->stop(boost::asio::cancellation_type::all, true); });
  });
}

// Stops the task under `stop` when `d` has passed.
inline void stop_after(Clock::duration d, const Executor& strand, const std::shared_ptr<TaskStop>& stop) {
  stop->timer.emplace(strand, d);
  stop->timer->async_wait([stop](const boost::system::error_code& ec) {
    if (!ec) stop->stop(boost::asio::cancellation_type::all, true);
  });
}

// The value of a race that the stop did not win; its exception rethrown.
template <class T>
std::optional<T> value_of(Captured<T>& ended) {
  if (ended.error) std::rethrow_exception(ended.error);
  return std::move(ended.value);
}
}  // namespace detail

namespace detail::racing {
// The operators are named here alone, so that the result type can be
// spelled from them.
using namespace boost::asio::experimental::awaitable_operators;

template <class... Ts>
auto first_done(Task<Ts>... tasks) -> decltype((... || std::declval<Task<Ts>>())) {
  co_return co_await (... || std::move(tasks));
}

// Keeps the first failure of a join in time (the sides run on one strand,
// so they take turns at `first`).
template <class T>
Task<T> noting_failure(Task<T> task, std::shared_ptr<std::exception_ptr> first) {
  try {
    co_return co_await std::move(task);
  } catch (...) {
    if (!*first) *first = std::current_exception();
    throw;
  }
}

// When one side throws, the others are cancelled, and a side that ends its
// cancelled wait by throwing too turns the result into "multiple
// exceptions" carrying the leftmost side's; the caller is owed the failure
// that stopped the join.
template <class... Ts>
auto all_done(Task<Ts>... tasks) -> decltype((... && std::declval<Task<Ts>>())) {
  auto first = std::make_shared<std::exception_ptr>();
  try {
    co_return co_await (... && noting_failure(std::move(tasks), first));
  } catch (const boost::asio::multiple_exceptions&) {
    if (!*first) throw;
    std::rethrow_exception(*first);
  }
}
}  // namespace detail::racing

// The first of `tasks` to complete, as the racing `||` gives it (the index
// says which; the others are cancelled), raced on a strand. Every race in
// the tree goes through here rather than the bare operator, so none can
// lose a cancellation on the runtime's threads.
template <class... Ts>
auto race(Task<Ts>... tasks) {
  return on_strand(detail::racing::first_done(std::move(tasks)...));
}

// What a cancelled wait throws: the error of a cancelled Asio operation.
[[noreturn]] inline void throw_operation_aborted() {
  throw boost::system::system_error(boost::asio::error::operation_aborted);
}

// The index of the first of `waits` to end, for waits that end with false
// once cancelled rather than throwing (park_unless_cancelled and the
// like). Raced as race() races, with every loser still cancelled and
// awaited, but a loser ends by returning: no exception unwinds each of its
// frames, which matters for a race lost many times a second. A race
// cancelled as a whole ends every wait with false and throws
// system_error(operation_aborted), as a cancelled wait would.
template <class... Bools>
Task<std::size_t> first_woken(Task<Bools>... waits) {
  static_assert((std::is_same_v<Bools, bool> && ...), "every wait tells with a bool whether it was woken");
  const auto ended = co_await race(std::move(waits)...);
  if (!std::visit([](bool woken) { return woken; }, ended)) throw_operation_aborted();
  co_return ended.index();
}

// Runs all of `tasks` to completion, with their values as the joining `&&`
// gives them; when one throws, the others are cancelled and the exception
// goes up. On a strand for the same reason as race().
template <class... Ts>
auto all_of(Task<Ts>... tasks) {
  return on_strand(detail::racing::all_done(std::move(tasks)...));
}

// Races `task` against the token: nullopt (and `task` cancelled) when the
// token fires first. An exception of `task` is rethrown.
template <class T>
Task<std::optional<T>> or_cancel(const CancellationToken& token, Task<T> task) {
  if (token.is_cancelled()) co_return std::nullopt;
  const Executor strand = serialised(co_await boost::asio::this_coro::executor);
  auto stop = std::make_shared<detail::TaskStop>();
  const auto registration = detail::stop_on_cancel(token, strand, stop);
  auto ended = co_await detail::run_stoppable(strand, stop, std::move(task));
  if (stop->stopped) co_return std::nullopt;
  co_return detail::value_of(ended);
}

// void form: true when `task` completed, false when the token fired first.
inline Task<bool> or_cancel(const CancellationToken& token, Task<void> task) {
  if (token.is_cancelled()) co_return false;
  const Executor strand = serialised(co_await boost::asio::this_coro::executor);
  auto stop = std::make_shared<detail::TaskStop>();
  const auto registration = detail::stop_on_cancel(token, strand, stop);
  const std::exception_ptr error = co_await detail::run_stoppable(strand, stop, std::move(task));
  if (stop->stopped) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

// Races `task` against a timer: nullopt when the time-out fires first. An
// exception of `task` is rethrown.
template <class T>
Task<std::optional<T>> with_timeout(Clock::duration d, Task<T> task) {
  const Executor strand = serialised(co_await boost::asio::this_coro::executor);
  auto stop = std::make_shared<detail::TaskStop>();
  detail::stop_after(d, strand, stop);
  auto ended = co_await detail::run_stoppable(strand, stop, std::move(task));
  if (stop->stopped) co_return std::nullopt;
  co_return detail::value_of(ended);
}

// void form: true when `task` completed in time.
inline Task<bool> with_timeout(Clock::duration d, Task<void> task) {
  const Executor strand = serialised(co_await boost::asio::this_coro::executor);
  auto stop = std::make_shared<detail::TaskStop>();
  detail::stop_after(d, strand, stop);
  const std::exception_ptr error = co_await detail::run_stoppable(strand, stop, std::move(task));
  if (stop->stopped) co_return false;
  if (error) std::rethrow_exception(error);
  co_return true;
}

}  // namespace tavrin_platform
