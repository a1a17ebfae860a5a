// The life of a serving process: the signal watcher and the parent watcher
// (the only two ways it ends besides a failing server), the start-up order
// up to the listening server and the orderly stop before the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "cli/ws/backend.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::serve {


// Stops every live command session, on the watcher's own task.
using StopSessions = std::function<void()>;
// Cancels the App's background tasks and awaits them within kStopBound;
// false when some did not end in time.
using StopWork = std::function<tavrin_platform::Task<bool>()>;

// How long a stopping process waits for each group of its tasks.
inline constexpr std::chrono::seconds kStopBound{5};

struct ServeOptions {
  std::optional<std::uint32_t> parent_pid;
  bool ready = false;  // write the readiness line on standard output
  std::uint16_t port = 0;
  // Called once the server listens (after the readiness line), on the
  // server's task.
  std::function<void()> listening;
};

// Whether a process is still there. On Linux it holds a pidfd opened at
// start, so a later process that reuses the id is not taken for it; a
// process of another user counts as alive.
class ProcessProbe {
 public:
  explicit ProcessProbe(pid_t pid);
  ~ProcessProbe();
  ProcessProbe(const ProcessProbe&) = delete;
  ProcessProbe& operator=(const ProcessProbe&) = delete;

  bool alive() const;

 private:
  pid_t pid_;
  int pidfd_ = -1;
  bool gone_at_open_ = false;
};

// The serve sequence: the watchers, then the server until it fails or a
// watcher stops it. SIGTERM, SIGINT and SIGHUP are watched from the start
// (none of them finds its default action); the first one stops the process
// in order (no more connections, the command sessions stopped, the App's
// and the server's tasks cancelled and awaited within the bound) and the
// sequence ends well; the caller tears the process down and then calls
// end_by_received_signal, which raises the signal again with its default
// action, so the process ends by it. When the stop did not end in time,
// the signal is raised at once. With a parent pid, the parent is probed
// once a second; when it is gone, "parent exited; stopping" is logged, the
// same orderly stop is made and the sequence ends well, so the process
// exits with status 0. A stop begun before the server listens (while the
// readiness line is written) stops the server as soon as it exists.
tavrin_platform::Task<tavrin_platform::Result<void>> run(std::shared_ptr<ws::Backend> backend, ServeOptions options,
                                                       StopSessions stop_sessions, StopWork stop_work);

// Raises, with its default action, the signal that stopped a serving
// process in order, ending the process by it; returns when none did.
void end_by_received_signal();

}  // namespace tavrin::serve
