/*
 * Keeps a hand-moved time and a list of sleepers in one state behind one mutex. sleep_until lists
 * a sleeper and suspends on its queue; advance moves the time, unlinks what is due and wakes it.
 * The waiting helpers poll in real time and block their thread, so the task under test must run on
 * another.
 */
#include "support/fake_clock.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/wait.hpp"

namespace tavrin_test {

namespace detail = tavrin_platform::detail;

namespace {
struct Sleeper {
  FakeClock::Clock::time_point when;
  detail::WaitQueue queue;
};
}  // namespace

struct FakeClock::State {
  mutable std::mutex mu;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  std::list<std::shared_ptr<Sleeper>> sleepers;
  std::size_t started = 0;
};

FakeClock::FakeClock() : state_(std::make_shared<State>()) {}

FakeClock::Clock::time_point FakeClock::now() {
  std::lock_guard g(state_->mu);
  return state_->now;
}

tavrin_platform::Task<bool> FakeClock::sleep_until(Clock::time_point when) {
  // The coroutine holds its own reference, so the mutex and the queue outlive a FakeClock
  // destroyed during the sleep.
  auto s = state_;
  auto sleeper = std::make_shared<Sleeper>();
  sleeper->when = when;
  {
    std::lock_guard g(s->mu);
    ++s->started;
    if (s->now >= when) co_return true;
    s->sleepers.push_back(sleeper);
  }
  // The lock is free between listing and parking. An advance in that gap finds an empty queue and
  // unlinks the entry, so the deadline is tested again here.
  co_return co_await detail::park_unless_cancelled(s, s->mu, sleeper->queue, [&] { return s->now >= sleeper->when; });
}

void FakeClock::advance(Clock::duration d) {
  std::vector<detail::Wake> wakes;
  {
    std::lock_guard g(state_->mu);
    state_->now += d;
    for (auto it = state_->sleepers.begin(); it != state_->sleepers.end();) {
      if ((*it)->when <= state_->now) {
        for (auto& w : (*it)->queue.take_all()) wakes.push_back(std::move(w));
        it = state_->sleepers.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Completed after the lock is released, since a woken task may call now or sleep_until, which
  // take the same mutex.
  detail::complete_all(std::move(wakes));
}

std::vector<FakeClock::Clock::duration> FakeClock::pending() const {
  std::vector<Clock::duration> out;
  std::lock_guard g(state_->mu);
  // An empty queue means nobody is parked on that entry, so it is left out.
  for (const auto& s : state_->sleepers)
    if (!s->queue.empty()) out.push_back(s->when - state_->now);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
template <class Pred>
void wait_until(Pred pred, const char* what) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error(what);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}
}  // namespace

FakeClock::Clock::duration FakeClock::next_sleep() const {
  Clock::duration left{};
  wait_until(
      [&] {
        auto p = pending();
        if (p.empty()) return false;
        left = p.front();
        return true;
      },
      "no sleep was parked");
  return left;
}

void FakeClock::wait_for_sleep(Clock::duration left) const {
  using std::chrono::milliseconds;
  wait_until(
      [&] {
        // Both sides are cut to whole milliseconds, so 1500.9 ms left matches 1500 ms.
        for (auto d : pending())
          if (std::chrono::duration_cast<milliseconds>(d) == std::chrono::duration_cast<milliseconds>(left))
            return true;
        return false;
      },
      "the expected sleep was not parked");
}

std::size_t FakeClock::sleeps_started() const {
  std::lock_guard g(state_->mu);
  return state_->started;
}

FakeClock::Clock::duration FakeClock::skip_sleep() {
  // With sleeps of 5 s and 8 s parked, this returns 5 s, wakes the first and leaves 3 s on the
  // other.
  const auto left = next_sleep();
  advance(left);
  return left;
}

}  // namespace tavrin_test
