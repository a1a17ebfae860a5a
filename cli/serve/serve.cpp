#include "cli/serve/serve.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>

#include "cli/ws/server.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::serve {

namespace asio = boost::asio;
using tavrin_platform::Task;

namespace {
Task<void> wait_and_raise(std::shared_ptr<asio::signal_set> signals, StopSessions stop_sessions) {
  boost::system::error_code ec;
  const int received = co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  if (stop_sessions) stop_sessions();
  signals->clear(ec);
  std::signal(received, SIG_DFL);
  std::fflush(stdout);
  std::fflush(stderr);
  std::raise(received);
  // A blocked signal would leave us here; end the way it would have.
  ::_exit(128 + received);
}
}  // namespace

std::optional<Task<void>> stop_on_signal(tavrin_platform::Executor ex, StopSessions stop_sessions) {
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
  return wait_and_raise(std::move(signals), std::move(stop_sessions));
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

Task<void> watch_parent(std::uint32_t pid, StopSessions stop_sessions) {
  const ProcessProbe parent(static_cast<pid_t>(pid));
  for (;;) {
    co_await tavrin_platform::sleep_for(std::chrono::seconds(1));
    if (parent.alive()) continue;
    tavrin_platform::log::info("tavrin", "parent exited; stopping", {{"pid", std::to_string(pid)}});
    if (stop_sessions) stop_sessions();
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(0);
  }
}

Task<tavrin_platform::Result<void>> run(std::shared_ptr<ws::Backend> backend, ServeOptions options,
                                        StopSessions stop_sessions) {
  auto ex = co_await asio::this_coro::executor;
  // Registered before the server exists, so no signal finds its default action.
  if (auto watcher = stop_on_signal(ex, stop_sessions)) {
    tavrin_platform::spawn_detached(ex, std::move(*watcher), "signal watcher");
  }
  if (options.parent_pid) {
    tavrin_platform::spawn_detached(ex, watch_parent(*options.parent_pid, stop_sessions), "parent watcher");
  }
  co_return co_await ws::serve(std::move(backend), options.port, options.ready);
}

}  // namespace tavrin::serve
