/*
 * Implements Timing with Asio steady timers on the executor of the awaiting coroutine.
 */
#include "cli/sync/timing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavrin::sync {

namespace {
class RealTiming final : public Timing {
 public:
  Clock::time_point now() override { return Clock::now(); }
  tavrin_platform::Task<bool> sleep_until(Clock::time_point when) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    // The tuple form delivers a cancel as an error code instead of an exception.
    const auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  }
};
}  // namespace

std::shared_ptr<Timing> real_timing() {
  // Deliberately never destroyed, so that code still running at process exit can use it.
  static const std::shared_ptr<Timing>& timing = *new std::shared_ptr<Timing>(std::make_shared<RealTiming>());
  return timing;
}

}  // namespace tavrin::sync
