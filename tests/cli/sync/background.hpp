// The sync task or one sync session running in the background of a test
// on a fake clock, stopped (and waited for) when the test ends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "cli/relay/relay.hpp"
#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "support/async.hpp"
#include "support/eventually.hpp"
#include "support/fake_clock.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {

class Background {
 public:
  using Outcome = std::optional<tavrin::relay::RelayError>;

  Background() = default;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  ~Background() { stop(); }

  void start(tavrin_platform::Task<void> task) {
    stop_ = tavrin_platform::CancellationToken();
    handle_.emplace(tavrin_platform::spawn(runtime().executor(), outcome_of(std::move(task), stop_)));
  }
  // Waits for the task to end by itself and gives its error, if any.
  Outcome outcome() {
    auto out = run(handle_->join());
    handle_.reset();
    return out;
  }
  void stop() {
    if (!handle_) return;
    stop_.cancel();
    (void)run(handle_->join());
    handle_.reset();
  }

 private:
  static tavrin_platform::Task<Outcome> outcome_of(tavrin_platform::Task<void> task,
                                                   tavrin_platform::CancellationToken stop) {
    try {
      co_await tavrin_platform::or_cancel(stop, std::move(task));
    } catch (const tavrin::relay::RelayError& e) {
      co_return e;
    }
    co_return std::nullopt;
  }

  tavrin_platform::CancellationToken stop_;
  std::optional<tavrin_platform::JoinHandle<Outcome>> handle_;
};

// One Device on the fake relay and a fake clock for what runs in the
// background (stopped first when the test ends).
struct OnFakeClock : ::testing::Test {
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  Background bg;
};

}  // namespace tavrin_test
