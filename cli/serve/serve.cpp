#include "cli/serve/serve.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include "agent/tools/bash_session.hpp"
#include "cli/ws/server.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"

namespace tavrin::serve {

namespace asio = boost::asio;
using tavrin_platform::Task;

namespace {

// The shutdown both watchers share: the first to begin it does it all.
struct Shutdown {
  StopSessions stop_sessions;
  StopWork stop_work;
  std::mutex mu;
  std::shared_ptr<ws::Server> server;
  // The signals watched; a wait on them does not heed the watcher group's
  // cancellation, so the end of serving cancels it here.
  std::shared_ptr<asio::signal_set> signals;
  // Set by the first stop; a server that starts listening after it is
  // stopped at once.
  bool begun = false;
  // Fired once an orderly stop (for a signal or the parent's exit) has
  // finished.
  tavrin_platform::CancellationToken finished;
};

// Stops accepting, stops the live command sessions, cancels the App's and
// the server's tasks and awaits them within the bound. False when this
// stop was begun already (by the other watcher) or some task did not end
// in time (each such task is logged by name).
Task<bool> orderly_stop(std::shared_ptr<Shutdown> shutdown) {
  std::shared_ptr<ws::Server> server;
  {
    std::lock_guard g(shutdown->mu);
    if (shutdown->begun) co_return false;
    shutdown->begun = true;
    server = shutdown->server;
  }
  if (server) server->stop();
  if (shutdown->stop_sessions) shutdown->stop_sessions();
  bool ended = true;
  if (shutdown->stop_work) ended = co_await shutdown->stop_work();
  if (server) ended = co_await server->end_tasks(kStopBound) && ended;
  co_return ended;
}

// The signal an orderly stop was made for, raised once the process has
// torn down (end_by_received_signal); 0 when none.
std::atomic<int> g_received{0};

// No command outlives the process, however it ends.
[[noreturn]] void end_process(int code) {
  tavrin_agent::tools::bash_session::kill_every_group();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

[[noreturn]] void raise_default(int received) {
  tavrin_agent::tools::bash_session::kill_every_group();
  std::signal(received, SIG_DFL);
  std::fflush(stdout);
  std::fflush(stderr);
  std::raise(received);
  // A blocked signal would leave us here; end the way it would have.
  ::_exit(128 + received);
}

Task<void> wait_and_raise(std::shared_ptr<asio::signal_set> signals, std::shared_ptr<Shutdown> shutdown) {
  boost::system::error_code ec;
  const int received = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  tavrin_platform::log::info("tavrin", "stopping on a signal", {{"signal", std::to_string(received)}});
  auto stopping = orderly_stop(shutdown);
  const bool ended = co_await std::move(stopping);
  signals->clear(ec);
  // What did not end (or a stop the parent watcher had begun) would hold
  // the teardown; end by the signal at once.
  if (!ended) raise_default(received);
  // Otherwise the sequence ends and the process is torn down like any
  // other, the store's connection closed (which merges its write-ahead
  // log), before the signal is raised again.
  g_received.store(received);
  shutdown->finished.cancel();
}

Task<void> watch_parent(std::uint32_t pid, std::shared_ptr<Shutdown> shutdown) {
  const ProcessProbe parent(static_cast<pid_t>(pid));
  for (;;) {
    co_await tavrin_platform::sleep_for(std::chrono::seconds(1));
    if (parent.alive()) continue;
    tavrin_platform::log::info("tavrin", "parent exited; stopping", {{"pid", std::to_string(pid)}});
    {
      std::lock_guard g(shutdown->mu);
      if (shutdown->begun) co_return;  // a signal is ending the process
    }
    auto stopping = orderly_stop(shutdown);
    if (!co_await std::move(stopping)) {
      // What did not end would hold the exit; end without it.
      end_process(0);
    }
    shutdown->finished.cancel();
    co_return;
  }
}

std::optional<Task<void>> watch_signals(tavrin_platform::Executor ex, std::shared_ptr<Shutdown> shutdown) {
  auto signals = std::make_shared<asio::signal_set>(ex);
  boost::system::error_code ec;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    signals->add(sig, ec);
    if (ec) {
      // Every signal keeps its default action.
      signals->clear(ec);
      return std::nullopt;
    }
  }
  shutdown->signals = signals;
  return wait_and_raise(std::move(signals), std::move(shutdown));
}

}  // namespace

void end_by_received_signal() {
  if (const int received = g_received.load()) raise_default(received);
}

ProcessProbe::ProcessProbe(pid_t pid) : pid_(pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd_ < 0 && errno == ESRCH) gone_at_open_ = true;
#endif
}

ProcessProbe::~ProcessProbe() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ProcessProbe::alive() const {
  if (gone_at_open_) return false;
  if (pidfd_ >= 0) {
    // The descriptor turns readable when the process has ended.
    pollfd p{pidfd_, POLLIN, 0};
    const int n = ::poll(&p, 1, 0);
    return !(n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)));
  }
  if (::kill(pid_, 0) == 0) return true;
  return errno == EPERM;  // it exists, and belongs to someone else
}

Task<tavrin_platform::Result<void>> run(std::shared_ptr<ws::Backend> backend, ServeOptions options,
                                        StopSessions stop_sessions, StopWork stop_work) {
  auto ex = co_await asio::this_coro::executor;
  auto shutdown = std::make_shared<Shutdown>();
  shutdown->stop_sessions = std::move(stop_sessions);
  shutdown->stop_work = std::move(stop_work);
  tavrin_platform::TaskGroup watchers("serve");
  // Registered before the server exists, so no signal finds its default action.
  if (auto watcher = watch_signals(ex, shutdown)) watchers.spawn(ex, std::move(*watcher), "signal watcher");
  if (options.parent_pid) watchers.spawn(ex, watch_parent(*options.parent_pid, shutdown), "parent watcher");
  // Named, not a temporary of the co_await below: g++ 12 may destroy a
  // temporary that holds a reference count twice across a suspension.
  std::function<void(std::shared_ptr<ws::Server>)> on_listening = [shutdown, listening = options.listening](
                                                                      std::shared_ptr<ws::Server> server) {
    bool stop_now = false;
    {
      std::lock_guard g(shutdown->mu);
      shutdown->server = server;
      stop_now = shutdown->begun;
    }
    // A stop begun before the server existed (a signal or the parent's exit
    // while the readiness line was written) found no server to stop; it is
    // stopped here, or it would serve on and the process never end.
    if (stop_now) server->stop();
    if (listening) listening();
  };
  auto serving = ws::serve(std::move(backend), options.port, options.ready, std::move(on_listening));
  auto served = co_await std::move(serving);
  bool stopping = false;
  {
    std::lock_guard g(shutdown->mu);
    stopping = shutdown->begun;
    shutdown->server.reset();
  }
  // A stop for the parent's exit or a signal ends the server; the sequence
  // then ends well once the stop is through.
  if (stopping) {
    const tavrin_platform::CancellationToken finished = shutdown->finished;
    co_await finished.cancelled();
  }
  if (auto signals = shutdown->signals) {
    // Every signal gets its default action back, and the wait ends.
    boost::system::error_code e;
    signals->clear(e);
    signals->cancel(e);
  }
  (void)co_await watchers.stop(kStopBound);
  if (stopping) co_return tavrin_platform::Result<void>{};
  co_return served;
}

}  // namespace tavrin::serve
