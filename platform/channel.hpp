// Channels between tasks: a bounded multi-producer channel with
// back-pressure (capacity SIZE_MAX makes it unbounded), a one-shot value, a
// watched value, a notify, a FIFO async mutex and a broadcast that never
// blocks its sender. All are safe to use from any thread of the runtime.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>
#include <vector>

#include "platform/task.hpp"
#include "platform/wait.hpp"

namespace tavrin_platform {

namespace detail {

// The one claim a move-only handle holds on its shared state. Moving it
// passes the claim on and leaves a null one behind; destroying a claim, or
// assigning another over it, first gives the state up through Release,
// which tells whoever else holds the state (and wakes its waiters) before
// the claim lets go of it.
template <class State, class Release>
class Claim {
 public:
  Claim() = default;
  explicit Claim(std::shared_ptr<State> s) : s_(std::move(s)) {}
  Claim(Claim&& o) noexcept : s_(std::move(o.s_)) {}
  Claim& operator=(Claim&& o) noexcept {
    if (this != &o) {
      release();
      s_ = std::move(o.s_);
    }
    return *this;
  }
  ~Claim() { release(); }

  void release() {
    if (!s_) return;
    Release{}(*s_);
    s_.reset();
  }

  const std::shared_ptr<State>& shared() const { return s_; }
  State* operator->() const { return s_.get(); }
  State& operator*() const { return *s_; }
  explicit operator bool() const { return s_ != nullptr; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace detail

// ---------------------------------------------------------------- channel

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> buf;
  std::size_t capacity;
  std::size_t senders = 0;
  bool receiver_alive = true;
  WaitQueue recv_waiters;
  WaitQueue send_waiters;
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
};
}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {
    std::lock_guard g(s_->mu);
    ++s_->senders;
  }
  Sender(const Sender& o) : Sender(o.s_) {}
  Sender(Sender&& o) noexcept : s_(std::move(o.s_)) {}
  Sender& operator=(Sender o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }
  ~Sender() { reset(); }

  // Drops this sender; the receiver ends once every sender is gone.
  void reset() {
    if (!s_) return;
    std::vector<detail::Wake> wake;
    {
      std::lock_guard g(s_->mu);
      if (--s_->senders == 0) wake = s_->recv_waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    s_.reset();
  }

  explicit operator bool() const { return s_ != nullptr; }

  // Waits for a free slot, then enqueues. False (value dropped) when the
  // receiver is gone, at once and also while waiting.
  Task<bool> send(T value) const {
    auto s = s_;
    if (!s) co_return false;
    for (;;) {
      detail::Wake wake;
      bool pushed = false;
      {
        std::lock_guard g(s->mu);
        if (!s->receiver_alive) co_return false;
        if (s->buf.size() < s->capacity) {
          s->buf.push_back(std::move(value));
          wake = s->recv_waiters.take_one();
          pushed = true;
        }
      }
      if (pushed) {
        detail::complete(std::move(wake));
        co_return true;
      }
      co_await detail::park(s, s->mu, s->send_waiters,
                            [&] { return !s->receiver_alive || s->buf.size() < s->capacity; });
    }
  }

  // Enqueues without waiting; false when full or the receiver is gone.
  bool try_send(T value) const {
    if (!s_) return false;
    detail::Wake wake;
    {
      std::lock_guard g(s_->mu);
      if (!s_->receiver_alive || s_->buf.size() >= s_->capacity) return false;
      s_->buf.push_back(std::move(value));
      wake = s_->recv_waiters.take_one();
    }
    detail::complete(std::move(wake));
    return true;
  }

  bool is_closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return !s_->receiver_alive;
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
  // Queued values are discarded and every send fails from now on.
  struct Close {
    void operator()(detail::ChannelState<T>& s) const {
      std::vector<detail::Wake> wake;
      std::deque<T> drop;
      {
        std::lock_guard g(s.mu);
        s.receiver_alive = false;
        drop.swap(s.buf);
        wake = s.send_waiters.take_all();
      }
      detail::complete_all(std::move(wake));
    }
  };

 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}

  explicit operator bool() const { return static_cast<bool>(s_); }

  // Next value; nullopt once the buffer is empty and every sender is gone.
  Task<std::optional<T>> recv() {
    auto s = s_.shared();
    if (!s) co_return std::nullopt;
    for (;;) {
      std::optional<T> out;
      detail::Wake wake;
      {
        std::lock_guard g(s->mu);
        if (!s->buf.empty()) {
          out.emplace(std::move(s->buf.front()));
          s->buf.pop_front();
          wake = s->send_waiters.take_one();
        } else if (s->senders == 0) {
          co_return std::nullopt;
        }
      }
      if (out) {
        detail::complete(std::move(wake));
        co_return out;
      }
      co_await detail::park(s, s->mu, s->recv_waiters, [&] { return !s->buf.empty() || s->senders == 0; });
    }
  }

  // True once recv would not wait (a value is queued, or every sender is
  // gone); false when the wait is cancelled first. It takes nothing and
  // never throws, so it can lose a race many times a second cheaply; the
  // winner then takes the value with try_recv.
  Task<bool> readable() {
    auto s = s_.shared();
    if (!s) co_return true;
    co_return co_await detail::park_unless_cancelled(s, s->mu, s->recv_waiters,
                                                     [&] { return !s->buf.empty() || s->senders == 0; });
  }

  // A value if one is queued now.
  std::optional<T> try_recv() {
    if (!s_) return std::nullopt;
    std::optional<T> out;
    detail::Wake wake;
    {
      std::lock_guard g(s_->mu);
      if (s_->buf.empty()) return std::nullopt;
      out.emplace(std::move(s_->buf.front()));
      s_->buf.pop_front();
      wake = s_->send_waiters.take_one();
    }
    detail::complete(std::move(wake));
    return out;
  }

  // True when nothing is queued and no sender is left.
  bool is_finished() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return s_->buf.empty() && s_->senders == 0;
  }

  // Drops the receiving side: queued values are discarded and every send
  // fails from now on.
  void close() { s_.release(); }

 private:
  detail::Claim<detail::ChannelState<T>, Close> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto s = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(s), Receiver<T>(s)};
}

template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  return channel<T>(std::numeric_limits<std::size_t>::max());
}

// ---------------------------------------------------------------- one-shot

namespace detail {

// Gives up a one-shot or watch sender's state: its receivers learn the
// sender is gone, and those waiting wake.
struct DropSender {
  template <class State>
  void operator()(State& s) const {
    std::vector<Wake> wake;
    {
      std::lock_guard g(s.mu);
      s.sender_gone = true;
      wake = s.waiters.take_all();
    }
    complete_all(std::move(wake));
  }
};

template <class T>
struct OneShotState {
  std::mutex mu;
  std::optional<T> value;
  bool sender_gone = false;
  WaitQueue waiters;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // Delivers the value; false when it was sent already.
  bool send(T v) {
    if (!s_) return false;
    {
      std::lock_guard g(s_->mu);
      s_->value.emplace(std::move(v));
    }
    s_.release();
    return true;
  }

 private:
  detail::Claim<detail::OneShotState<T>, detail::DropSender> s_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}

  // The value, or nullopt when the sender was dropped without sending.
  Task<std::optional<T>> get() {
    auto s = s_;
    if (!s) co_return std::nullopt;
    co_await detail::park(s, s->mu, s->waiters, [&] { return s->sender_gone; });
    std::lock_guard g(s->mu);
    co_return std::move(s->value);
  }

  std::optional<T> try_get() {
    if (!s_) return std::nullopt;
    std::lock_guard g(s_->mu);
    if (!s_->sender_gone) return std::nullopt;
    return std::move(s_->value);
  }

  // Whether the sender was used or dropped: a receiver whose sender is
  // still held somewhere reads false.
  bool closed() const {
    if (!s_) return true;
    std::lock_guard g(s_->mu);
    return s_->sender_gone;
  }

 private:
  std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto s = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(s), OneShotReceiver<T>(s)};
}

// ---------------------------------------------------------------- watch

namespace detail {
// The state behind a watch or broadcast handle for reading its value. A
// handle moved from holds none, and there is no value to give.
template <class State>
State& held_state(const std::shared_ptr<State>& s) {
  if (!s) throw std::logic_error("channel handle used after it was moved from");
  return *s;
}

template <class T>
struct WatchState {
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitQueue waiters;
  explicit WatchState(T v) : value(std::move(v)) {}
};
}  // namespace detail

// A receiver moved from, or subscribed from a sender moved from, watches
// nothing: it reads as if the sender were gone, and get() throws
// std::logic_error.
template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    seen_ = s_->version;
  }
  T get() const {
    auto& s = detail::held_state(s_);
    std::lock_guard g(s.mu);
    return s.value;
  }
  // Waits for a value newer than the last one seen; false when the sender
  // is gone.
  Task<bool> changed() {
    auto s = s_;
    if (!s) co_return false;
    co_await detail::park(s, s->mu, s->waiters, [&] { return s->version != seen_ || s->sender_gone; });
    std::lock_guard g(s->mu);
    if (s->version == seen_) co_return false;
    seen_ = s->version;
    co_return true;
  }

 private:
  std::shared_ptr<detail::WatchState<T>> s_;
  std::uint64_t seen_ = 0;
};

// Moved from, a sender holds no value: send() does nothing and reports
// false, get() throws std::logic_error, and its receivers see no sender.
// Assigned over, the value watched before is given up as if this sender
// were dropped: its receivers are told, not left waiting on a sender nobody
// holds.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(T initial) : s_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  // Stores the value and wakes the receivers; false when this sender was
  // moved from and so has nobody to tell.
  bool send(T v) {
    if (!s_) return false;
    std::vector<detail::Wake> wake;
    {
      std::lock_guard g(s_->mu);
      s_->value = std::move(v);
      ++s_->version;
      wake = s_->waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    return true;
  }
  T get() const {
    auto& s = detail::held_state(s_.shared());
    std::lock_guard g(s.mu);
    return s.value;
  }
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(s_.shared()); }

 private:
  detail::Claim<detail::WatchState<T>, detail::DropSender> s_;
};

// ---------------------------------------------------------------- notify

// Wakes waiting tasks. notify_one stores one permit when nobody waits, so a
// notification sent just before the wait is not lost.
// Copies share one state. Moving copies too, so a Notify moved from still
// works (a null state would make every call a fault).
class Notify {
 public:
  Notify() : s_(std::make_shared<State>()) {}
  Notify(const Notify&) = default;
  Notify& operator=(const Notify&) = default;
  void notify_one() {
    detail::Wake h;
    {
      std::lock_guard g(s_->mu);
      h = s_->waiters.take_one();
      if (!h) s_->permit = true;
    }
    detail::complete(std::move(h));
  }
  void notify_waiters() {
    std::vector<detail::Wake> hs;
    {
      std::lock_guard g(s_->mu);
      hs = s_->waiters.take_all();
    }
    detail::complete_all(std::move(hs));
  }
  Task<void> notified() {
    auto s = s_;
    bool woke = false;
    co_await detail::park(s, s->mu, s->waiters, [&] {
      if (s->permit) {
        s->permit = false;
        woke = true;
      }
      return woke;
    });
  }

 private:
  struct State {
    std::mutex mu;
    bool permit = false;
    detail::WaitQueue waiters;
  };
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- mutex

// An asynchronous mutex that hands the lock to waiters in arrival order.
// Its guard may be held across co_await (unlike std::mutex). Copies share
// one lock; moving copies too, so a mutex moved from is still that lock.
class AsyncMutex {
  struct State {
    std::mutex mu;
    bool locked = false;
    detail::WaitQueue waiters;
  };

 public:
  class Guard {
    struct Unlock {
      void operator()(State& s) const {
        detail::Wake next;
        {
          std::lock_guard g(s.mu);
          next = s.waiters.take_one(/*grant=*/true);
          if (!next) s.locked = false;  // else ownership passes straight on
        }
        detail::complete(std::move(next));
      }
    };

   public:
    Guard() = default;
    explicit Guard(std::shared_ptr<State> s) : s_(std::move(s)) {}
    void unlock() { s_.release(); }
    explicit operator bool() const { return static_cast<bool>(s_); }

   private:
    detail::Claim<State, Unlock> s_;
  };

  AsyncMutex() : s_(std::make_shared<State>()) {}
  AsyncMutex(const AsyncMutex&) = default;
  AsyncMutex& operator=(const AsyncMutex&) = default;

  Task<Guard> lock() {
    auto s = s_;
    auto w = std::make_shared<detail::Waiter>();
    bool acquired_now = false;
    co_await detail::park(
        s, s->mu, s->waiters,
        [&] {
          if (!s->locked && s->waiters.empty()) {
            s->locked = true;
            acquired_now = true;
          }
          return acquired_now;
        },
        w);
    co_return Guard(s);
  }

  // How many tasks wait for the lock now.
  std::size_t waiting() const {
    std::lock_guard g(s_->mu);
    return s_->waiters.size();
  }

  std::optional<Guard> try_lock() {
    std::lock_guard g(s_->mu);
    if (s_->locked) return std::nullopt;
    s_->locked = true;
    return Guard(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

// ---------------------------------------------------------------- broadcast

// What a broadcast receiver gets: a value, the number of values it missed
// because it fell behind (it then continues with the oldest one kept), or
// the end of the stream.
template <class T>
struct BroadcastValue {
  T value;
};
struct BroadcastLagged {
  std::uint64_t missed;
};
struct BroadcastClosed {};
template <class T>
using BroadcastRecv = std::variant<BroadcastValue<T>, BroadcastLagged, BroadcastClosed>;

namespace detail {
// A value is kept only while a receiver still has to read it: each slot
// counts the receivers that have not, and the last one takes the value
// out. Slots every receiver has passed leave the front at once, so a
// burst of large values is not held once it has been read, while the
// sequence numbers (and with them who lagged, and by how much) stay what
// they would be with every slot kept.
template <class T>
struct BroadcastState {
  struct Slot {
    std::optional<T> value;
    std::size_t unread = 0;
  };
  std::mutex mu;
  std::size_t capacity;
  std::deque<Slot> ring;       // at most the newest `capacity` values
  std::uint64_t head_seq = 0;  // sequence number of ring.front()
  std::size_t receivers = 0;
  bool closed = false;
  WaitQueue waiters;
  explicit BroadcastState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::uint64_t next_seq() const { return head_seq + ring.size(); }

  // Under `mu`: a receiver at `from` takes its part in the slots from there on.
  void claim(std::uint64_t from) {
    ++receivers;
    for (std::uint64_t seq = std::max(from, head_seq); seq < next_seq(); ++seq) ++ring[seq - head_seq].unread;
  }
  // Under `mu`: a receiver at `from` goes; what only it had left to read goes too.
  void release(std::uint64_t from) {
    --receivers;
    for (std::uint64_t seq = std::max(from, head_seq); seq < next_seq(); ++seq) {
      auto& slot = ring[seq - head_seq];
      if (--slot.unread == 0) slot.value.reset();
    }
    drop_read();
  }
  // Under `mu`: the front slots that nobody has left to read.
  void drop_read() {
    while (!ring.empty() && ring.front().unread == 0) {
      ring.pop_front();
      ++head_seq;
    }
  }
};
}  // namespace detail

// A receiver moved from, or subscribed from a broadcast moved from, reads
// the end of the stream at once. A copy reads on from where its original
// stands.
template <class T>
class BroadcastReceiver {
 public:
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> s) : s_(std::move(s)) {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    next_ = s_->next_seq();
    s_->claim(next_);
  }
  BroadcastReceiver(const BroadcastReceiver& o) : s_(o.s_), next_(o.next_) {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->claim(next_);
  }
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver o) noexcept {
    std::swap(s_, o.s_);
    std::swap(next_, o.next_);
    return *this;
  }
  ~BroadcastReceiver() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    s_->release(next_);
  }

  Task<BroadcastRecv<T>> recv() {
    auto s = s_;
    if (!s) co_return BroadcastRecv<T>(BroadcastClosed{});
    for (;;) {
      {
        std::lock_guard g(s->mu);
        if (auto r = take_locked()) co_return std::move(*r);
      }
      co_await detail::park(s, s->mu, s->waiters, [&] { return next_ != s->next_seq() || s->closed; });
    }
  }

  // Like recv but never waits: nullopt when nothing new is there.
  std::optional<BroadcastRecv<T>> try_recv() {
    if (!s_) return BroadcastRecv<T>(BroadcastClosed{});
    std::lock_guard g(s_->mu);
    return take_locked();
  }

 private:
  std::optional<BroadcastRecv<T>> take_locked() {
    auto& st = *s_;
    if (next_ < st.head_seq) {
      // The slots it missed were overwritten, and its part in them with them.
      auto missed = st.head_seq - next_;
      next_ = st.head_seq;
      return BroadcastRecv<T>(BroadcastLagged{missed});
    }
    if (next_ < st.next_seq()) {
      auto& slot = st.ring[next_ - st.head_seq];
      ++next_;
      if (--slot.unread > 0) return BroadcastRecv<T>(BroadcastValue<T>{*slot.value});
      BroadcastRecv<T> last(BroadcastValue<T>{std::move(*slot.value)});
      slot.value.reset();
      st.drop_read();
      return last;
    }
    if (st.closed) return BroadcastRecv<T>(BroadcastClosed{});
    return std::nullopt;
  }

  std::shared_ptr<detail::BroadcastState<T>> s_;
  std::uint64_t next_ = 0;
};

// Moved from, a broadcast holds no stream: send() does nothing and reports
// false, and its receivers read the end. Assigned over, the stream replaced
// ends for its receivers, as when it is dropped.
template <class T>
class Broadcast {
  struct Close {
    void operator()(detail::BroadcastState<T>& s) const {
      std::vector<detail::Wake> wake;
      {
        std::lock_guard g(s.mu);
        s.closed = true;
        wake = s.waiters.take_all();
      }
      detail::complete_all(std::move(wake));
    }
  };

 public:
  explicit Broadcast(std::size_t capacity) : s_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}

  // Never blocks: when the ring is full the oldest value is overwritten
  // and receivers that had not read it are told they lagged. False when
  // this broadcast was moved from.
  bool send(T v) {
    if (!s_) return false;
    std::vector<detail::Wake> wake;
    {
      std::lock_guard g(s_->mu);
      auto& st = *s_;
      if (st.receivers == 0) {
        // Nobody to read it: it only takes its number.
        ++st.head_seq;
        return true;
      }
      st.ring.push_back({std::move(v), st.receivers});
      if (st.ring.size() > st.capacity) {
        // The receivers that had not read the oldest lag.
        st.ring.pop_front();
        ++st.head_seq;
        st.drop_read();
      }
      wake = st.waiters.take_all();
    }
    detail::complete_all(std::move(wake));
    return true;
  }

  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(s_.shared()); }

  // Ends the stream for its receivers; this broadcast keeps it, so later
  // subscribers read the end at once.
  void close() {
    if (s_) Close{}(*s_);
  }

 private:
  detail::Claim<detail::BroadcastState<T>, Close> s_;
};

}  // namespace tavrin_platform
