// Waits on this (non-runtime) thread for a condition that another task or
// process makes true: never for a length of time. The bound only ends a
// test whose condition never comes.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

namespace tavrin_test {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  const auto give_up = std::chrono::steady_clock::now() + cap;
  // The pause between looks grows to a few milliseconds: many conditions
  // ask a sanitized daemon for its whole state, and asking back to back
  // takes the CPU the awaited work needs.
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
  }
  return true;
}

}  // namespace tavrin_test
