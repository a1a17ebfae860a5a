// A clock for the sync task that moves only when a test says so: sleeps
// park until `advance` takes the clock past their deadline, and a test can
// wait (in real time, bounded) until the task under test is asleep and see
// for how long.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "cli/sync/timing.hpp"

namespace tavrin_test {

class FakeClock final : public tavrin::sync::Timing {
 public:
  using Clock = tavrin_platform::Clock;

  FakeClock();
  Clock::time_point now() override;
  tavrin_platform::Task<bool> sleep_until(Clock::time_point when) override;

  // Moves the clock on and wakes every sleep whose deadline has come.
  void advance(Clock::duration d);
  // What is left of each parked sleep, shortest first.
  std::vector<Clock::duration> pending() const;
  // Waits until a sleep is parked and gives what is left of the shortest;
  // throws after 30 s of real time.
  Clock::duration next_sleep() const;
  // Waits until a parked sleep has `left` left (to the millisecond); throws
  // after 30 s of real time.
  void wait_for_sleep(Clock::duration left) const;
  // Sleeps started so far (parked or not).
  std::size_t sleeps_started() const;
  // Advances past the shortest parked sleep, waiting for one first, and
  // gives how long it was.
  Clock::duration skip_sleep();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin_test
