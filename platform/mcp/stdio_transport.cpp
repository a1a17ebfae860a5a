#include "platform/mcp/stdio_transport.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>

#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/mcp/framing.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"

namespace tavrin_platform::mcp {

namespace asio = boost::asio;
namespace cp = tavrin_platform::child_process;

namespace {
constexpr std::string_view kStdioLog = "tavrin::plugins::mcp";
constexpr std::size_t kReadSize = 64 * 1024;

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

std::optional<std::string> find_program(const std::string& program, const cp::EnvChanges& env) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  for (const auto& entry : cp::build_environment(env)) {
    if (entry.rfind("PATH=", 0) == 0) path = entry.substr(5);
  }
  std::size_t start = 0;
  for (;;) {
    auto end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty entry means the working directory, as for the shell.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::nullopt;
}

struct StdioTransport::Shared {
  Executor ex;
  std::shared_ptr<cp::Child> child;
  std::shared_ptr<asio::posix::stream_descriptor> in;   // the child's stdin
  std::shared_ptr<asio::posix::stream_descriptor> out;  // the child's stdout
  AsyncMutex write_lock;
  CancellationToken stop;

  TransportHooks hooks;
  std::mutex mu;
  bool closed = false;
  // Once the reader runs, it alone closes `out`: it reads the descriptor's
  // number directly, and a close from elsewhere would let that number go to
  // the next pipe opened (another server's) while it still reads.
  bool reading = false;
  // The reader; a close ends it through `stop`.
  TaskGroup tasks{"MCP server"};
};

namespace {

void close_fd(int fd) {
  if (fd >= 0) ::close(fd);
}

Task<void> read_messages(std::shared_ptr<StdioTransport::Shared> sh) {
  std::string buf(kReadSize, '\0');
  JsonLines lines;
  std::string reason = "the server closed its output";
  const int fd = sh->out->native_handle();
  for (bool done = false; !done;) {
    try {
      auto r = co_await race(sh->out->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable),
                                sh->stop.cancelled());
      if (r.index() == 1) co_return;
    } catch (const std::exception& e) {
      reason = std::string("reading from the server failed: ") + e.what();
      break;
    }
    for (;;) {
      auto n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        if (n < 0) reason = std::string("reading from the server failed: ") + std::strerror(errno);
        done = true;
        break;
      }
      for (auto& message : lines.push(std::string_view(buf.data(), static_cast<std::size_t>(n))))
        sh->hooks.hand_over(std::move(message));
      if (lines.too_large()) {
        reason = "the server sent a message larger than 64 MiB";
        done = true;
        break;
      }
    }
  }
  sh->hooks.report_end(std::move(reason));
}

Task<void> read_loop(std::shared_ptr<StdioTransport::Shared> sh) {
  auto reading = read_messages(sh);
  co_await std::move(reading);
  boost::system::error_code e;
  sh->out->close(e);
}

// Waits for the exit of a server whose stdin was closed, nudging it with
// SIGTERM and then SIGKILL, and reaps it.
Task<void> reap_child(std::shared_ptr<cp::Child> child) {
  for (int step = 0; step < 3; ++step) {
    if (step == 1) child->signal(SIGTERM);
    if (step == 2) child->signal(SIGKILL);
    try {
      std::optional<cp::ExitStatus> status;
      if (step < 2) {
        status = co_await with_timeout(kStdioExitGrace, child->wait_exit());
      } else {
        status = co_await child->wait_exit();
      }
      if (status) {
        child->reap();
        co_return;
      }
    } catch (const std::exception& e) {
      log::warn(kStdioLog, "could not learn the exit of an MCP server", {{"error", e.what()}});
      co_return;  // the Child's destructor kills and reaps it
    }
  }
}

}  // namespace

TaskGroup& server_exits() {
  static TaskGroup& group = *new TaskGroup("MCP server exits");
  return group;
}

std::unique_ptr<StdioTransport> StdioTransport::spawn(Executor ex, const StdioCommand& command) {
  // A server that dies while we write to it must fail that write with
  // EPIPE, not end this process. Children get default dispositions back.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  auto program = find_program(command.program, command.env);
  if (!program) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory));
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::system_error(errno, std::system_category());
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    auto err = errno;
    close_fd(in_pipe[0]);
    close_fd(in_pipe[1]);
    throw std::system_error(err, std::system_category());
  }
  cp::SpawnOptions o;
  o.program = *program;
  o.args = command.args;
  o.cwd = command.cwd;
  o.env = command.env;
  o.stdin_fd = in_pipe[0];
  o.stdout_fd = out_pipe[1];
  o.stderr_fd = STDERR_FILENO;
  std::error_code ec;
  auto child = cp::Child::spawn(ex, o, ec);
  close_fd(in_pipe[0]);
  close_fd(out_pipe[1]);
  if (!child) {
    close_fd(in_pipe[1]);
    close_fd(out_pipe[0]);
    throw std::system_error(ec);
  }
  for (int fd : {in_pipe[1], out_pipe[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto sh = std::make_shared<Shared>();
  sh->ex = ex;
  sh->child = std::move(child);
  sh->in = std::make_shared<asio::posix::stream_descriptor>(ex, in_pipe[1]);
  sh->out = std::make_shared<asio::posix::stream_descriptor>(ex, out_pipe[0]);
  return std::unique_ptr<StdioTransport>(new StdioTransport(std::move(sh)));
}

StdioTransport::~StdioTransport() { close(); }

pid_t StdioTransport::pid() const { return shared_->child->pid(); }

void StdioTransport::start(Deliver deliver, Closed closed) {
  shared_->hooks.set(std::move(deliver), std::move(closed));
  {
    std::lock_guard g(shared_->mu);
    if (shared_->closed) return;
    shared_->reading = true;
  }
  shared_->tasks.spawn(shared_->ex, read_loop(shared_), "MCP server reader");
}

Task<void> StdioTransport::send(Json message, CancellationToken) {
  auto sh = shared_;
  std::string line = to_compact(message);
  if (line.size() > kMaxMessageBytes) throw McpError("the message is larger than 64 MiB");
  line.push_back('\n');
  auto guard = co_await sh->write_lock.lock();
  {
    std::lock_guard g(sh->mu);
    if (sh->closed || sh->hooks.ended()) throw McpError("the connection was closed");
  }
  boost::system::error_code ec;
  std::size_t written =
      co_await asio::async_write(*sh->in, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    // A failed write means the server is gone, and a half-written line
    // would break the framing of every later message: either way this
    // connection is over.
    if (ec == asio::error::operation_aborted && written == 0) throw McpError("the write was cancelled");
    std::string why = "could not write to the server: " + ec.message();
    sh->hooks.report_end(why);
    throw McpError(why);
  }
}

void StdioTransport::close() {
  auto sh = shared_;
  bool reading = false;
  {
    std::lock_guard g(sh->mu);
    if (sh->closed) return;
    sh->closed = true;
    reading = sh->reading;
  }
  sh->hooks.stop_delivering();
  sh->stop.cancel();
  // Ending stdin is the server's signal to leave; the descriptor is closed
  // on the runtime so that a write in progress is cancelled, not torn.
  asio::post(sh->ex, [sh, reading] {
    boost::system::error_code e;
    sh->in->close(e);
    if (!reading) sh->out->close(e);
  });
  server_exits().spawn(sh->ex, reap_child(sh->child), "MCP server exit");
  sh->hooks.report_end("the connection was closed");
}

Task<bool> StdioTransport::finish(Clock::duration bound) {
  auto sh = shared_;
  close();
  co_return co_await sh->tasks.join(bound);
}

}  // namespace tavrin_platform::mcp
