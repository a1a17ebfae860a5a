// The bound on a blocking wait of a test for something another process or
// task sends: only a guard against a test that would hang for ever, never
// a margin any result depends on. A wait past it fails with what it waited
// for.
#pragma once

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>

namespace tavrin_test {

inline constexpr auto kHangGuard = std::chrono::seconds(120);

using HangDeadline = std::chrono::steady_clock::time_point;

inline HangDeadline hang_deadline() { return std::chrono::steady_clock::now() + kHangGuard; }

// Fails the wait for `what`: it met the hang guard.
[[noreturn]] inline void hung(const std::string& what) {
  throw std::runtime_error("still waiting after " + std::to_string(kHangGuard.count()) + " s for " + what);
}

// What is left of the wait; throws naming `what` once nothing is.
inline std::chrono::milliseconds time_left(HangDeadline give_up, const std::string& what) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
  if (left.count() <= 0) hung(what);
  return left;
}

// Returns once `fd` can be read (data, its end or an error); throws naming
// `what` when nothing comes before `give_up`.
inline void wait_readable(int fd, HangDeadline give_up, const std::string& what) {
  if (fd < 0) return;  // a closed end: its read fails at once
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(time_left(give_up, what).count()));
    if (n > 0) return;
    if (n < 0 && errno != EINTR) throw std::runtime_error("poll while waiting for " + what);
  }
}

}  // namespace tavrin_test
