/*
 * Runs a shell command for a tool call and turns its output and its end into a result or an error.
 * execute checks the arguments and passes the command to a terminal session when sessions are set,
 * otherwise to run_piped. There two reader tasks feed one channel, and a loop collects the chunks,
 * sends previews and watches the deadline and the token. Afterwards the child is reaped, the
 * readers are joined and the channel is emptied, in that order, before the text is cut to its
 * limits. Both pipes end up in one string, in the order in which their chunks were queued.
 */
#include "agent/tools/bash.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/child_process.hpp"
#include "agent/login_shell.hpp"
#include "agent/tools/bash_session_output.hpp"
#include "agent/tools/sanitize.hpp"
#include "agent/tools/truncate.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin_agent::tools::bash {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kBashTarget = "tavrin_agent::tools::bash";
constexpr std::size_t kPipeReadSize = 65536;  // a whole default pipe buffer
// Tested only when output arrives, so this is the shortest gap between previews, not a regular
// tick.
constexpr auto kPreviewInterval = std::chrono::milliseconds(250);
// After a kill, readers still held open by a process outside the group are
// given this long before the call returns without them.
constexpr auto kReaderGrace = std::chrono::seconds(1);

// An empty TAVRIN_SHELL counts as unset. The error_code overload keeps a failed lookup from
// throwing; it then falls through to /bin/sh.
std::string pick_shell() {
  if (const char* v = std::getenv("TAVRIN_SHELL"); v && *v) return v;
  std::error_code ec;
  if (std::filesystem::exists("/bin/bash", ec)) return "/bin/bash";
  return "/bin/sh";
}

// Without any output the closing message stands alone, with no blank lines before it.
std::string join_end(const std::string& text, const std::string& end) {
  return text.empty() ? end : fmt::format("{}\n\n{}", text, end);
}

// A chunk of output, or none when one reader has ended.
using Chunk = std::optional<std::string>;

// Reads one pipe into the queue until end of file, an error or `stop`, and
// then says so with an empty chunk (explicitly: it does not rely on the
// queue's sender count).
Task<void> read_pipe(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                     std::shared_ptr<tavrin_platform::Sender<Chunk>> queue, CancellationToken stop) {
  std::string buf(kPipeReadSize, '\0');
  const int fd = pipe->native_handle();
  bool done = false;
  while (!done) {
    try {
      // Waits for readable data or the stop token; index 1 is the token.
      auto r = co_await tavrin_platform::race(
          pipe->async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable), stop.cancelled());
      if (r.index() == 1) break;
    } catch (const std::exception&) {
      break;  // the pipe failed or was closed under the wait: it has no more to give
    }
    // Reads until the pipe is empty before waiting again. This relies on the O_NONBLOCK that
    // run_piped sets: on a blocking descriptor the last read would hold up the whole thread.
    for (;;) {
      auto n = ::read(fd, buf.data(), buf.size());
      if (n > 0) {
        // A refused chunk means nobody takes the output any more, so the reader ends.
        if (!queue->try_send(Chunk(buf.substr(0, static_cast<std::size_t>(n))))) done = true;
        if (done) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      done = true;  // end of file or a read error: what was read counts
      break;
    }
  }
  (void)queue->try_send(Chunk());
}

// The tail that a preview shows, decoded from the end of the output only:
// the previews must not decode everything on each update.
std::string preview_text(const std::string& raw) {
  constexpr std::size_t window = truncate::kDefaultMaxBytes + 8;
  std::string_view view(raw);
  // The cut usually falls inside a line, so the text up to the first newline is dropped. If the
  // window has no newline, or only one at its very end, it is kept whole, so that one very long
  // line still shows something.
  if (view.size() > window) {
    view = view.substr(view.size() - window);
    auto nl = view.find('\n');
    if (nl != std::string_view::npos && nl + 1 < view.size()) view.remove_prefix(nl + 1);
  }
  return truncate::truncate_tail(sanitize::utf8_lossy(view)).content;
}

}  // namespace

void kill_group(pid_t pgid) {
  // A negative id addresses the whole process group. Zero must be kept out: kill would then signal
  // the caller's own group.
  if (pgid != 0) ::kill(-pgid, SIGKILL);
}

BashTool::BashTool(std::filesystem::path cwd) : cwd_(std::move(cwd)), shell_(pick_shell()) {}

// Having sessions is the only switch between the two modes: both execute and description go by it.
BashTool BashTool::with_sessions(std::filesystem::path cwd, std::shared_ptr<BashSessions> sessions) {
  BashTool t(std::move(cwd));
  t.sessions_ = std::move(sessions);
  return t;
}

// The text differs by mode because only a command with a session can return while it still runs.
// The limits are written out here rather than taken from the constants in truncate, so a change
// there must be repeated in both texts.
std::string BashTool::description() const {
  if (sessions_)
    return "Execute a bash command in the current working directory, in a terminal of its own. Returns its output, "
           "stdout and stderr together, with colors and other terminal codes removed. Output is truncated to last "
           "2000 lines or 50KB (whichever is hit first). If truncated, full output is saved to a temp file. "
           "Optionally provide a timeout in seconds. A command that stops at what looks like a prompt, or prints "
           "nothing for 20 seconds, returns while it still runs, with a session id: it may be waiting for input, "
           "such as a password, a yes/no answer, or a key. Answer it with bash_input, or wait for more with "
           "bash_output.";
  return "Execute a bash command in the current working directory. Returns stdout and stderr. Output is truncated to "
         "last 2000 lines or 50KB (whichever is hit first). If truncated, full output is saved to a temp file. "
         "Optionally provide a timeout in seconds.";
}

// "description" is there for display; execute reads only "command" and "timeout".
Json BashTool::parameters() const {
  return Json{
      {"type", "object"},
      {"properties",
       {{"command", Json{{"type", "string"}, {"description", "Shell command to execute"}}},
        {"description",
         Json{{"type", "string"},
              {"description",
               "What the command does, in a few words and the language of the conversation, shown to the user "
               "while it runs: \"Install dependencies\", \"Run the tests\""}}},
        {"timeout",
         Json{{"type", "number"}, {"description", "Timeout in seconds (optional, no default timeout)"}}}}},
      {"required", Json::array({"command", "description"})}};
}

Task<tool::ToolOutcome> BashTool::execute(std::string call_id, Json args, CancellationToken cancel,
                                          tool::OnUpdate on_update) const {
  auto cmd = args.find("command");
  if (cmd == args.end() || !cmd->is_string()) co_return Err(tool::ToolError::from("command is required"));
  std::optional<double> timeout;
  // A timeout that is absent or not a number means no time limit. A number must be finite and
  // above zero, so 0 and -5 are refused rather than taken as "no limit".
  if (auto t = args.find("timeout"); t != args.end() && t->is_number()) {
    double v = t->get<double>();
    if (!std::isfinite(v) || !(v > 0))
      co_return Err(tool::ToolError::from("Invalid timeout: must be a finite number of seconds"));
    timeout = v;
  }
  std::error_code ec;
  // Checked ahead of the start so that the error names the missing directory instead of blaming
  // the shell.
  if (!std::filesystem::exists(std::filesystem::symlink_status(cwd_, ec)))
    co_return Err(tool::ToolError::from(
        fmt::format("Working directory does not exist: {}\nCannot execute bash commands.", cwd_.string())));
  auto command = cmd->get<std::string>();
  if (sessions_)
    co_return co_await bash_session::run(shell_, std::move(command), cwd_, timeout, sessions_, std::move(call_id),
                                         quiet_period_, std::move(cancel), std::move(on_update));
  co_return co_await run_piped(std::move(command), timeout, std::move(cancel), std::move(on_update));
}

Task<tool::ToolOutcome> BashTool::run_piped(std::string command, std::optional<double> timeout,
                                            CancellationToken cancel, tool::OnUpdate on_update) const {
  auto login = co_await login_shell::environment();
  tavrin_platform::child_process::EnvChanges env;
  for (const auto& [name, value] : *login) env.emplace_back(name, value);

  auto ex = co_await asio::this_coro::executor;
  // Takes the error number as a value, since errno may change before the message is made.
  auto fail = [this](int err) {
    return Err(tool::ToolError::from(
        fmt::format("Failed to start {}: {}", shell_, std::error_code(err, std::system_category()).message())));
  };
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps these descriptors out of other programs started meanwhile. A write end held
  // open there would keep the readers from seeing end of file.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) co_return fail(errno);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved first, because the two closes may overwrite errno.
    int e = errno;
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    co_return fail(e);
  }
  tavrin_platform::child_process::SpawnOptions o;
  o.program = shell_;
  o.args = {"-c", command};
  o.cwd = cwd_;
  o.env = std::move(env);
  o.stdout_fd = out_pipe[1];
  o.stderr_fd = err_pipe[1];
  // The command gets its own process group so that a kill also reaches the processes it started.
  o.new_process_group = true;
  std::error_code ec;
  // The parent's copies of the write ends are closed right after the spawn, whether it worked or
  // not. While one stays open, its reader never sees end of file.
  auto child = tavrin_platform::child_process::Child::spawn(ex, o, ec);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // No stream descriptor owns the read ends yet, so they are closed by hand.
  if (!child) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    co_return Err(tool::ToolError::from(fmt::format("Failed to start {}: {}", shell_, ec.message())));
  }

  // Unbounded, so the readers never have to wait for the loop below to catch up.
  auto [tx_value, rx] = tavrin_platform::unbounded_channel<Chunk>();
  auto tx = std::make_shared<tavrin_platform::Sender<Chunk>>(std::move(tx_value));
  // Counts the empty chunks still to come, one from each reader. Each place that takes from the
  // channel before the readers are joined must keep this count.
  int readers_left = 2;
  CancellationToken stop_readers;
  // Adds the flag to those already set, before either reader starts.
  for (int fd : {out_pipe[0], err_pipe[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // From here the stream descriptors own the read ends and close them. The readers share that
  // ownership, so a pipe outlives its reader's last wait.
  auto out_sd = std::make_shared<asio::posix::stream_descriptor>(ex, out_pipe[0]);
  auto err_sd = std::make_shared<asio::posix::stream_descriptor>(ex, err_pipe[0]);
  auto out_reader = read_pipe(out_sd, tx, stop_readers);
  // Both pipes are read at the same time. If one had to wait for the other, a command filling the
  // neglected pipe would block on its write.
  auto out_handle = tavrin_platform::spawn(ex, std::move(out_reader));
  auto err_reader = read_pipe(err_sd, tx, stop_readers);
  auto err_handle = tavrin_platform::spawn(ex, std::move(err_reader));

  std::string output;
  // Set in the past so that the first output is previewed at once.
  auto last_preview = Clock::now() - std::chrono::seconds(1);
  std::optional<Clock::time_point> deadline;
  // A fixed point in time: new output does not extend the limit.
  if (timeout) deadline = Clock::now() + bash_session::seconds_duration(*timeout);
  bool timed_out = false, aborted = false;
  std::optional<tavrin_platform::child_process::ExitStatus> status;

  auto kill_all = [&] {
    child->signal_group(SIGKILL);
    child->signal(SIGKILL);
  };
  for (;;) {
    std::optional<std::string> chunk;
    bool closed = false;
    // Looked at on each turn, so that a cancellation is noticed even while output keeps arriving.
    if (cancel.is_cancelled()) {
      aborted = true;
      kill_all();
      break;
    }
    // Index 0 is the channel, 1 the deadline and 2 the token. The race without a deadline has only
    // two outcomes, so its token is moved to index 2 below.
    std::variant<std::optional<Chunk>, std::monostate, std::monostate> r;
    if (deadline) {
      asio::steady_timer timer(ex, *deadline);
      r = co_await tavrin_platform::race(rx.recv(), timer.async_wait(asio::use_awaitable), cancel.cancelled());
    } else {
      auto two = co_await tavrin_platform::race(rx.recv(), cancel.cancelled());
      if (two.index() == 0)
        r.emplace<0>(std::move(std::get<0>(two)));
      else
        r.emplace<2>();
    }
    if (r.index() == 0) {
      auto got = std::move(std::get<0>(r));
      // Two layers of optional: an empty outer one means the channel is closed, an empty inner one
      // that a reader has ended. The loop is over only when both readers have ended or the channel
      // has closed.
      if (got && *got) {
        chunk = std::move(**got);
      } else {
        if (got) --readers_left;  // one reader ended
        closed = !got || readers_left == 0;
        if (!closed) continue;
      }
    } else if (r.index() == 1) {
      timed_out = true;
      kill_all();
      break;
    } else {
      aborted = true;
      kill_all();
      break;
    }
    if (closed) break;
    output += *chunk;
    // Take what the readers queued meanwhile before waiting again: each
    // wait races the timer and the token, which costs far more than a copy.
    // Bounded, so a fast writer cannot keep the time limit from being seen.
    bool drained_to_end = false;
    for (int taken = 0; taken < 64; ++taken) {
      auto more = rx.try_recv();
      if (!more) break;
      if (*more) {
        // End markers turn up here too and must be counted. If the second one were missed, the
        // loop would wait for output that never comes.
        output += **more;
      } else if (--readers_left == 0) {
        drained_to_end = true;
        break;
      }
    }
    auto now = Clock::now();
    if (now - last_preview >= kPreviewInterval) {
      last_preview = now;
      if (on_update) on_update(tool::ToolResult::text(preview_text(output)));
    }
    // Tested after the preview, so the last chunks can still be shown.
    if (drained_to_end) break;
  }
  try {
    status = co_await child->wait_exit();
  } catch (const std::exception& e) {
    // Without a status the command reads as killed; the reap below still
    // collects the child.
    tavrin_platform::log::debug(kBashTarget, "waiting for a command's exit", {{"error", e.what()}});
  }
  child->reap();

  // The readers end at end of file; after a kill a process that left the
  // group may still hold a pipe, so they get a bounded grace period.
  if (timed_out || aborted) {
    // One end time for all rounds, so a process that keeps writing cannot stretch the grace
    // period.
    auto grace_end = Clock::now() + kReaderGrace;
    for (;;) {
      asio::steady_timer grace(ex, grace_end);
      if (readers_left == 0) break;
      auto r = co_await tavrin_platform::race(rx.recv(), grace.async_wait(asio::use_awaitable));
      // Ends the wait when the time is up or the channel is closed.
      if (r.index() == 1 || !std::get<0>(r)) break;
      auto& got = *std::get<0>(r);
      if (got)
        output += *got;
      else
        --readers_left;
    }
    // Releases a reader whose pipe is still held open elsewhere; without it the joins below could
    // wait forever.
    stop_readers.cancel();
  }
  // A reader that failed has already given what it read to the channel.
  try {
    // Both readers must be finished before the channel is emptied below, otherwise a chunk queued
    // late would be lost.
    co_await out_handle.join();
  } catch (const std::exception& e) {
    tavrin_platform::log::debug(kBashTarget, "reading a command's output", {{"error", e.what()}});
  }
  try {
    co_await err_handle.join();
  } catch (const std::exception& e) {
    tavrin_platform::log::debug(kBashTarget, "reading a command's errors", {{"error", e.what()}});
  }
  while (auto more = rx.try_recv())
    if (*more) output += **more;

  // Decoding waits for the complete output, since a chunk may end in the middle of a character.
  auto result = truncate::truncate_tail(sanitize::utf8_lossy(output));
  std::string text = result.content;
  std::optional<std::string> full_path;
  // The file receives the raw bytes of the whole output, not the decoded and shortened text.
  if (result.truncated) {
    auto created = bash_session::create_output_file(fmt::format("tavrin-bash-{}", ::getpid()));
    if (created.fd >= 0) {
      (void)bash_session::write_all(created.fd, output);
      ::close(created.fd);
    }
    full_path = created.path.string();
    // Lines count from 1: with 5000 lines in total and the last 2000 kept, start is 5000 - 2000 +
    // 1 = 3001.
    auto start = result.total_lines - result.output_lines + 1;
    auto end = result.total_lines;
    if (result.last_line_partial)
      text += fmt::format("\n\n[Showing last {} of line {}. Full output: {}]", truncate::format_size(result.output_bytes),
                          end, *full_path);
    else if (result.truncated_by == truncate::TruncatedBy::Lines)
      text += fmt::format("\n\n[Showing lines {}-{} of {}. Full output: {}]", start, end, result.total_lines, *full_path);
    else
      text += fmt::format("\n\n[Showing lines {}-{} of {} ({} limit). Full output: {}]", start, end, result.total_lines,
                          truncate::format_size(truncate::kDefaultMaxBytes), *full_path);
  }

  // The cause of a kill is tested before the exit status, which would only reflect the kill. Each
  // of these errors still carries the output collected so far, ahead of its message.
  if (aborted) co_return Err(tool::ToolError::from(join_end(text, "Command aborted")));
  if (timed_out)
    co_return Err(tool::ToolError::from(
        join_end(text, fmt::format("Command timed out after {} seconds", bash_session::seconds_text(*timeout)))));
  if (status && status->code && *status->code != 0)
    co_return Err(tool::ToolError::from(join_end(text, fmt::format("Command exited with code {}", *status->code))));

  // A value that is not known or does not apply is given as null, so the keys are the same for
  // every result.
  Json details{{"exit_code", status && status->code ? Json(*status->code) : Json(nullptr)},
               {"full_output_path", full_path ? Json(*full_path) : Json(nullptr)},
               {"summary", bash_session::command_summary(command)},
               {"truncation", result.truncated ? truncate::to_json(result) : Json(nullptr)}};
  // Empty output is replaced by a note, so the result has text in any case.
  co_return tool::ToolResult::text(text.empty() ? "(no output)" : text).with_details(std::move(details));
}

}  // namespace tavrin_agent::tools::bash
