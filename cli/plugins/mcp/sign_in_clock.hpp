// The time source of the sign-ins: their waits (the browser's 300 s, the
// device code's polling interval) and the monotonic time a device code's
// lifetime is measured on. Empty members mean the runtime's steady clock;
// tests put in a clock they move themselves. The App's clock sits in its
// slot for it, set once, before any sign-in starts.
#pragma once

#include <chrono>
#include <functional>

#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {

struct SignInClock {
  std::function<tavrin_platform::Task<void>(std::chrono::seconds wait)> sleep;
  std::function<tavrin_platform::Clock::time_point()> now;

  tavrin_platform::Task<void> wait(std::chrono::seconds d) const {
    if (sleep) {
      co_await sleep(d);
    } else {
      co_await tavrin_platform::sleep_for(d);
    }
  }
  tavrin_platform::Clock::time_point monotonic() const { return now ? now() : tavrin_platform::Clock::now(); }
};

SignInClock& sign_in_clock(app::App& app);
tavrin_platform::Result<void> install_sign_in_clock(app::App& app);

}  // namespace tavrin::plugins::mcp
