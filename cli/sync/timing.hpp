// The clock and the sleeps of the sync task and its sessions, behind one
// interface, so that waits of seconds to minutes (back-off, silence, the
// pause after a 429) can be stepped through without waiting them out.
#pragma once

#include <memory>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::sync {

using tavrin_platform::Clock;

class Timing {
 public:
  virtual ~Timing() = default;
  virtual Clock::time_point now() = 0;
  // True once `when` has come (at once when it has passed); false, without
  // throwing, when the sleep is cancelled first: it loses a race at nearly
  // every pass of the sync session.
  virtual tavrin_platform::Task<bool> sleep_until(Clock::time_point when) = 0;

  tavrin_platform::Task<bool> sleep_for(Clock::duration d) { return sleep_until(now() + d); }
};

// The steady clock and real timers.
std::shared_ptr<Timing> real_timing();

}  // namespace tavrin::sync
