/*
 * Collects a helper's output by reading a pipe until end, limit or cancellation, and only then
 * asks for the exit status. The order matters: the parent's write end is closed before reading,
 * the read end before waiting, and the child is reaped last.
 */
#include "platform/child_output.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "platform/log.hpp"

namespace tavrin_platform::child_process {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kChildOutputTarget = "tavrin_platform::child_output";

// Reads the pipe to its end into `out`, stopping once more than `limit`
// bytes came (true then).
Task<bool> read_output(asio::posix::stream_descriptor& pipe, std::string& out, std::size_t limit) {
  std::string buf(64 * 1024, '\0');
  const int fd = pipe.native_handle();
  for (;;) {
    co_await pipe.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    // Drains what is ready before waiting again; this relies on the descriptor being non-blocking,
    // since otherwise the last read would block the thread instead of giving EAGAIN.
    for (;;) {
      const auto n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) co_return false;  // the end, or a failed read: what came counts
      out.append(buf.data(), static_cast<std::size_t>(n));
      // Exactly `limit` bytes is not over, and nothing is trimmed: with a limit of 100, one full
      // read leaves 65536 bytes in `out`.
      if (out.size() > limit) co_return true;
    }
  }
}

}  // namespace

Task<Result<Output>> run_for_output(SpawnOptions options, std::size_t limit, CancellationToken cancel) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    co_return Error{"Could not start " + options.program + ": " + std::strerror(errno)};
  options.stdin_fd = -1;
  options.stdout_fd = fds[1];
  options.stderr_fd = -1;
  options.new_process_group = true;
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  auto child = Child::spawn(ex, options, ec);
  ::close(fds[1]);
  if (!child) {
    ::close(fds[0]);
    co_return Error{"Could not start " + options.program + ": " + ec.message()};
  }
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  asio::posix::stream_descriptor pipe(ex, fds[0]);
  Output output;
  bool stopped = false;
  try {
    // An empty result means cancellation; false means the output ended within the limit.
    const auto over = co_await or_cancel(cancel, read_output(pipe, output.out, limit));
    stopped = !over;
    output.cut = over.value_or(false);
  } catch (const std::exception& e) {
    // A failed wait on the pipe: the output so far is all there is.
    log::debug(kChildOutputTarget, "reading a helper's output", {{"program", options.program}, {"error", e.what()}});
  }
  if (stopped || output.cut) {
    child->signal_group(SIGKILL);
    child->signal(SIGKILL);
  }
  boost::system::error_code closed;
  // After a failed wait the helper may still be writing: with no reader left it gets SIGPIPE
  // rather than blocking on a full pipe and never exiting.
  pipe.close(closed);
  try {
    output.status = co_await child->wait_exit();
  } catch (const std::exception& e) {
    child->reap();
    co_return Error{"Could not learn how " + options.program + " ended: " + e.what()};
  }
  // wait_exit leaves the zombie in place, so the pid stays valid until this collects it.
  child->reap();
  if (stopped) co_return Error{options.program + " was stopped"};
  co_return output;
}

}  // namespace tavrin_platform::child_process
