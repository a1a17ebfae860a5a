// The life of a serving process: the signal watcher and the parent watcher
// (the only two ways it ends besides a failing server) and the start-up
// order up to the listening server.
#pragma once

#include <sys/types.h>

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

struct ServeOptions {
  std::optional<std::uint32_t> parent_pid;
  bool ready = false;  // write the readiness line on standard output
  std::uint16_t port = 0;
};

// Registers SIGTERM, SIGINT and SIGHUP at once and gives the task that
// waits for the first of them, stops the sessions and raises the signal
// again with its default action, so the process ends by it. None (the
// signals keep their default actions) when they cannot be watched.
std::optional<tavrin_platform::Task<void>> stop_on_signal(tavrin_platform::Executor ex, StopSessions stop_sessions);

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

// Probes the parent once a second, the first time a second from now; when
// it is gone, logs "parent exited; stopping", stops the sessions and exits
// the process with status 0.
tavrin_platform::Task<void> watch_parent(std::uint32_t pid, StopSessions stop_sessions);

// The serve sequence: the watchers, then the server until it fails.
tavrin_platform::Task<tavrin_platform::Result<void>> run(std::shared_ptr<ws::Backend> backend, ServeOptions options,
                                                       StopSessions stop_sessions);

}  // namespace tavrin::serve
