/*
 * Runs a shell command on a pseudo-terminal and keeps it as a session that callers can write to,
 * wait on, query and stop. After spawn starts the command, a reader task moves terminal output
 * into the shared state, and a waiter task follows the process, lets its last output drain and
 * records how it ended. That state is guarded by state_mu_, and bump tells sleeping waiters to
 * look at it again. The first recorded end stands, so a stop or timeout reason is not replaced by
 * the exit status that follows it. Both tasks refer to the session weakly, so dropping the last
 * outside reference can destroy it, which kills a command still running.
 */
#include "agent/tools/bash_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>
#include <set>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "agent/login_shell.hpp"
#include "agent/tools/sanitize.hpp"
#include "agent/tools/truncate.hpp"
#include "platform/cancel.hpp"
#include "platform/number.hpp"
#include "platform/runtime.hpp"

namespace tavrin_agent::tools::bash_session {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kReadSize = 16384;
constexpr auto kWriteBound = std::chrono::seconds(5);
constexpr auto kDrainQuiet = std::chrono::milliseconds(100);
constexpr auto kDrainLimit = std::chrono::seconds(1);
// Once the output looks like a prompt, wait returns after this much silence instead of the
// caller's full quiet period; a shorter quiet period still wins.
constexpr auto kPromptSettle = std::chrono::seconds(2);
constexpr std::size_t kPromptWindow = 2048;
constexpr std::size_t kCardWindow = 4096;
constexpr std::size_t kCardLineLength = 160;

std::string errno_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Sleeps until `at`; false when cancelled first.
Task<void> sleep_until(Clock::time_point at) {
  asio::steady_timer timer(co_await asio::this_coro::executor, at);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

// The terminal's master side, registered with the runtime. Closed when the
// last reference (the session's or the reader's) goes.
struct BashSession::Master {
  asio::posix::stream_descriptor sd;
  Master(const tavrin_platform::Executor& ex, int fd) : sd(ex, fd) {}
  int fd() { return sd.native_handle(); }
};

std::string SessionEnd::describe() const {
  switch (kind) {
    case Kind::Exited:
      return fmt::format("Command exited with code {}", value);
    case Kind::Signaled:
      return fmt::format("Command terminated by signal {}", value);
    case Kind::Reason:
      break;
  }
  return reason;
}

std::string seconds_text(double seconds) { return tavrin_platform::number::shortest_decimal(seconds); }

Clock::duration seconds_duration(double seconds) {
  // The negated test also catches NaN, which a plain `seconds <= 0` would let through. The cap
  // that follows keeps the cast below from overflowing the clock's integer count.
  if (!(seconds > 0)) return Clock::duration::zero();
  if (seconds > kMaxSeconds) seconds = kMaxSeconds;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

std::string new_id() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // Keeps the low 24 bits and pads them to six hex digits, so a draw ending in 0x00002A gives
  // "bash-00002a". Uniqueness comes from claim_id, not from here.
  return fmt::format("bash-{:06x}", rng() & 0xFFFFFF);
}

namespace {
// The ids of every session alive in this process: with 24 random bits two
// sessions could otherwise share one, and a lookup by id would reach the
// wrong command.
std::mutex g_live_ids_mu;
std::set<std::string> g_live_ids;
}  // namespace

// Draws until an id is not in the live set, then reserves it until release_id. `draw` runs with
// the lock held, so it must not call claim_id or release_id, and it has to vary: one that kept
// returning a taken id would loop forever.
std::string claim_id(const std::function<std::string()>& draw) {
  std::lock_guard g(g_live_ids_mu);
  for (;;) {
    std::string id = draw();
    if (g_live_ids.insert(id).second) return id;
  }
}

void release_id(const std::string& id) {
  std::lock_guard g(g_live_ids_mu);
  g_live_ids.erase(id);
}

Result<PtyPair, std::error_code> open_pty() {
  PtyPair p;
  struct winsize ws;
  std::memset(&ws, 0, sizeof ws);
  ws.ws_row = 24;
  ws.ws_col = 80;
  if (::openpty(&p.master, &p.slave, nullptr, nullptr, &ws) != 0)
    return Err(std::error_code(errno, std::system_category()));
  auto fail = [&p]() {
    // errno is copied before the two closes, since either of them may overwrite it.
    std::error_code ec(errno, std::system_category());
    ::close(p.master);
    ::close(p.slave);
    return ec;
  };
  // Keeps both ends out of programs started later. A stray copy of the slave would hold back the
  // end of file on the master even after the command had let go of the terminal.
  if (::fcntl(p.master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(p.slave, F_SETFD, FD_CLOEXEC) != 0) return Err(fail());
  struct termios t;
  if (::tcgetattr(p.slave, &t) == 0) {
    // With echo off, input sent by write does not come back as if the command had printed it. A
    // failure to change the settings is tolerated, and the terminal is used as it is.
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
    (void)::tcsetattr(p.slave, TCSANOW, &t);
  }
  // The reader drains until read reports EAGAIN, and write waits for room with a time limit. Both
  // need a master that never blocks, or they would hold up the runtime's thread.
  int flags = ::fcntl(p.master, F_GETFL);
  if (flags < 0 || ::fcntl(p.master, F_SETFL, flags | O_NONBLOCK) != 0) return Err(fail());
  return p;
}

// ---------------------------------------------------------------- live groups

namespace {

struct LiveGroups {
  std::mutex mu;
  // Each a command's first process; a Child signals its group only until
  // it is reaped, so an id the system gave to another process is never hit.
  std::vector<std::weak_ptr<tavrin_platform::child_process::Child>> children;
  // Set by kill_every_group: the process is ending, and a command that
  // starts after that is killed at once.
  bool ending = false;
};

LiveGroups& live_groups() {
  // Allocated once and never freed, so it can still be used while static objects are being
  // destroyed at process exit.
  static LiveGroups* groups = new LiveGroups;
  return *groups;
}

// Registers a child, or kills its group at once when the process is ending. Testing `ending` and
// adding to the list happen under one lock, so a child is either in the list that kill_every_group
// walks or sees the flag itself.
void track_group(const std::shared_ptr<tavrin_platform::child_process::Child>& child) {
  auto& groups = live_groups();
  {
    std::lock_guard g(groups.mu);
    if (!groups.ending) {
      // Drops entries whose Child is gone, so the list does not grow with every command ever run.
      std::erase_if(groups.children, [](const auto& c) { return c.expired(); });
      groups.children.push_back(child);
      return;
    }
  }
  child->signal_group(SIGKILL);
}

}  // namespace

void kill_every_group() {
  // Strong references are gathered under the lock and signalled after it is released. They keep
  // each Child alive until its signal is sent, even if its session goes away meanwhile.
  std::vector<std::shared_ptr<tavrin_platform::child_process::Child>> live;
  {
    auto& groups = live_groups();
    std::lock_guard g(groups.mu);
    groups.ending = true;
    for (const auto& c : groups.children)
      if (auto child = c.lock()) live.push_back(std::move(child));
  }
  for (const auto& child : live) child->signal_group(SIGKILL);
}

// ---------------------------------------------------------------- lifecycle

BashSession::BashSession(Private, std::string command, std::shared_ptr<Master> master,
                         std::shared_ptr<tavrin_platform::child_process::Child> child)
    : id_(claim_id(new_id)),
      command_(std::move(command)),
      started_(Clock::now()),
      master_(std::move(master)),
      child_(std::move(child)),
      pgid_(child_ && child_->pid() > 0 ? static_cast<std::uint32_t>(child_->pid()) : 0) {
  // Both stamps start equal. asks_locked rules out a prompt only when input is strictly newer than
  // output, so a fresh session does not count as having been answered already.
  state_.last_output = started_;
  state_.last_input = started_;
}

BashSession::~BashSession() {
  bool running;
  {
    std::lock_guard g(state_mu_);
    running = !state_.end;
  }
  // Only a session without a recorded end is signalled here. Background processes left by a
  // command that exited by itself are not killed by dropping the session.
  if (running) kill_group();
  close_token_.cancel();
  release_id(id_);
  std::lock_guard g(state_mu_);
  if (state_.output.spill) state_.output.spill->discard();
}

Task<Result<std::shared_ptr<BashSession>, std::string>> BashSession::spawn(std::string shell, std::string command,
                                                                           std::filesystem::path cwd,
                                                                           tavrin_platform::child_process::EnvChanges env,
                                                                           std::optional<double> timeout) {
  auto pty = open_pty();
  if (!pty) co_return Err(pty.error().message());
  int master_fd = pty->master;
  int slave_fd = pty->slave;

  tavrin_platform::child_process::SpawnOptions o;
  o.program = shell;
  o.args = {"-c", command};
  o.cwd = cwd;
  o.env = std::move(env);
  o.stdin_fd = slave_fd;
  o.stdout_fd = slave_fd;
  o.stderr_fd = slave_fd;
  // The shell leads its own session and process group, so its pid doubles as the group id and one
  // signal reaches its children too. A controlling terminal requires such a session. Hangups are
  // ignored because closing the master would otherwise send SIGHUP to what the command left
  // running.
  o.new_session = true;
  o.controlling_tty = true;
  o.ignore_sighup = true;
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  auto child = tavrin_platform::child_process::Child::spawn(ex, o, ec);
  // The parent keeps no copy of the slave side, so the master reads end of
  // file once every process of the command has let go of the terminal.
  ::close(slave_fd);
  if (!child) {
    ::close(master_fd);
    co_return Err(ec.message());
  }
  // Done before the steps that can still fail, so kill_every_group can reach the command from here
  // on.
  track_group(child);
  std::shared_ptr<Master> master;
  try {
    // Once built, the Master owns the descriptor and closes it. Only when construction throws does
    // master_fd still have to be closed by hand.
    master = std::make_shared<Master>(ex, master_fd);
  } catch (const std::system_error& e) {
    ::close(master_fd);
    child->signal_group(SIGKILL);
    co_return Err(e.code().message());
  }
  auto session = std::make_shared<BashSession>(Private{}, std::move(command), master, child);
  std::optional<Clock::time_point> deadline;
  double t = 0;
  if (timeout) {
    t = *timeout;
    // Counted from the session's start, not from when the waiter first runs. A timeout of zero, a
    // negative one or NaN gives a deadline that has already been reached.
    deadline = session->started_ + seconds_duration(t);
  }
  auto read_task = reader(master, session->close_token_, session);
  session->tasks_.spawn(ex, std::move(read_task), "reading a shell session");
  auto wait_task = waiter(child, session, deadline, t);
  session->tasks_.spawn(ex, std::move(wait_task), "waiting for a shell session");
  co_return session;
}

// Sleeps until the terminal is readable or the session closes, then reads until nothing is left.
// It shares ownership of the master, so the descriptor stays valid during a read even after close
// has dropped the session's reference.
Task<void> BashSession::reader(std::shared_ptr<Master> master, CancellationToken close_token,
                               std::weak_ptr<BashSession> weak) {
  std::vector<char> buf(kReadSize, 0);
  for (;;) {
    if (close_token.is_cancelled()) break;
    bool readable = false;
    try {
      auto r = co_await tavrin_platform::race(
          master->sd.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable), close_token.cancelled());
      readable = r.index() == 0;
    } catch (const std::exception&) {
      break;  // the terminal's descriptor failed or was closed under the wait: its output has ended
    }
    if (!readable) break;
    bool done = false;
    for (;;) {
      auto n = ::read(master->fd(), buf.data(), buf.size());
      if (n > 0) {
        // Locked for one chunk at a time, so a command that keeps printing does not keep an
        // abandoned session alive.
        auto s = weak.lock();
        if (!s) {
          done = true;
          break;
        }
        s->push_output(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (auto s = weak.lock()) {
          const bool awaited = s->with_state_mut([](SessionState& st) {
            // Nothing is left to read at this moment, which exited compares with the exit time.
            // The bump is sent only while exited is draining; otherwise each emptied terminal
            // would wake the waiters a second time for output already announced by push_output.
            st.drained_at = Clock::now();
            return st.draining;
          });
          if (awaited) s->bump();
        }
        break;
      }
      done = true;  // end of file, or the error of a terminal nobody holds
      break;
    }
    if (done) break;
  }
  if (auto s = weak.lock()) {
    s->with_state_mut([](SessionState& st) { st.output_closed = true; });
    s->bump();
  }
}

// Waits for the process to exit, racing the deadline if there is one. An empty status after the
// race means the timer won: stop then records the timeout and kills the group, and the second wait
// collects the real exit. That later status does not replace the timeout reason, because exited
// leaves a recorded end alone.
Task<void> BashSession::waiter(std::shared_ptr<tavrin_platform::child_process::Child> child, std::weak_ptr<BashSession> weak,
                               std::optional<Clock::time_point> deadline, double timeout) {
  SessionEnd candidate;
  try {
    std::optional<tavrin_platform::child_process::ExitStatus> status;
    if (deadline) {
      asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
      auto r = co_await tavrin_platform::race(child->wait_exit(), timer.async_wait(asio::use_awaitable));
      if (r.index() == 0) status = std::get<0>(r);
    } else {
      status = co_await child->wait_exit();
    }
    if (!status) {
      if (auto s = weak.lock()) s->stop(fmt::format("Command timed out after {} seconds", seconds_text(timeout)));
      status = co_await child->wait_exit();
    }
    candidate = status->code ? SessionEnd::exited(*status->code) : SessionEnd::signaled(status->signal.value_or(0));
  } catch (const std::system_error& e) {
    candidate = SessionEnd::because(fmt::format("Lost track of the command: {}", e.code().message()));
  } catch (const std::exception& e) {
    candidate = SessionEnd::because(fmt::format("Lost track of the command: {}", e.what()));
  }
  // The strong reference lasts through the co_await, so the session cannot be destroyed while
  // exited is draining it.
  if (auto s = weak.lock()) co_await s->exited(std::move(candidate));
  // Reaped only now that the end is recorded: until then the process group
  // id cannot be reused, so signalling it is safe.
  child->reap();
}

// Lets trailing output arrive before the end is published. If the process exits at 0 ms and the
// last output comes at 30 ms, the drain finishes at 130 ms. A background process printing every 50
// ms keeps pushing that moment back, until the one-second limit cuts it off.
Task<void> BashSession::exited(SessionEnd candidate) {
  const auto exited_at = Clock::now();
  // Taken before the state is first read, so that a change made between the read and the wait
  // still wakes this loop.
  auto observer = changes();
  with_state_mut([](SessionState& st) { st.draining = true; });
  for (;;) {
    bool closed;
    Clock::time_point last;
    Clock::time_point drained;
    {
      std::lock_guard g(state_mu_);
      closed = state_.output_closed;
      last = state_.last_output;
      drained = state_.drained_at;
    }
    if (closed) break;
    // Output still waiting in the terminal is the reader's to take first,
    // however late a busy machine runs it: the quiet and the limit below
    // count only once nothing is pending or the reader has drained since the
    // exit (a process left writing to the terminal still ends at the limit).
    bool pending = false;
    if (auto m = master_ref()) {
      // A poll with zero timeout only asks and never waits. Hangup and error count as pending too,
      // because the reader still has to meet them and mark the output closed.
      pollfd p{m->fd(), POLLIN, 0};
      pending = ::poll(&p, 1, 0) > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
    }
    if (pending && drained < exited_at) {
      auto changed = co_await observer.changed();
      if (!changed) break;
      continue;
    }
    auto quiet_at = std::max(exited_at, last) + kDrainQuiet;
    auto now = Clock::now();
    if (now >= quiet_at || now - exited_at >= kDrainLimit) break;
    auto until = std::min(exited_at + kDrainLimit, quiet_at);
    auto r = co_await tavrin_platform::race(observer.changed(), sleep_until(until));
    if (r.index() == 0 && !std::get<0>(r)) break;
  }
  // Closing comes before the end is published, so a caller that sees an end recorded here can no
  // longer get the master for a new write.
  close();
  {
    std::lock_guard g(state_mu_);
    if (!state_.end) state_.end = std::move(candidate);
  }
  bump();
}

// The number carries no meaning of its own; waiters reread the state. Callers update the state and
// release state_mu_ first, so a woken waiter finds the news and does not block on the lock.
void BashSession::bump() { changes_.send(++change_count_); }

void BashSession::kill_group() {
  if (pgid_ != 0 && child_) child_->signal_group(SIGKILL);
}

void BashSession::push_output(std::string_view bytes) {
  {
    std::lock_guard g(state_mu_);
    state_.output.push(bytes, id_);
    state_.last_output = Clock::now();
  }
  bump();
}

std::optional<SessionEnd> BashSession::end() const {
  std::lock_guard g(state_mu_);
  return state_.end;
}

// Records `reason` as the end unless one exists already. A repeated call still kills the group but
// returns before closing and announcing again.
void BashSession::stop(const std::string& reason) {
  bool ended;
  {
    std::lock_guard g(state_mu_);
    ended = state_.end.has_value();
    if (!ended) state_.end = SessionEnd::because(reason);
  }
  // Also after its shell ended: what it left running in its group (until
  // the shell is reaped) goes with it.
  kill_group();
  if (ended) return;
  close();
  bump();
}

void BashSession::close() {
  // Declared outside the locked block, so if this is the last reference the descriptor is closed
  // after master_mu_ is released. The token then wakes the reader, which holds a reference of its
  // own.
  std::shared_ptr<Master> taken;
  {
    std::lock_guard g(master_mu_);
    taken = std::move(master_);
  }
  close_token_.cancel();
}

std::shared_ptr<BashSession::Master> BashSession::master_ref() const {
  std::lock_guard g(master_mu_);
  return master_;
}

// Returns nothing on success and an error text otherwise; on an error, part of the bytes may
// already have been delivered. The local reference keeps the descriptor open for the whole write
// even if the session closes meanwhile.
Task<std::optional<std::string>> BashSession::write(std::string bytes) {
  auto master = master_ref();
  if (!master) co_return std::string("The command has ended");
  {
    std::lock_guard g(state_mu_);
    // Stamped before the first byte goes out, so a prompt already on screen counts as answered
    // until newer output arrives.
    state_.last_input = Clock::now();
  }
  bump();
  // One limit for the whole input, not for each chunk: a command that reads slowly but steadily
  // can still run into it once the terminal's buffer is full.
  const auto deadline = Clock::now() + kWriteBound;
  std::string_view left(bytes);
  while (!left.empty()) {
    auto n = ::write(master->fd(), left.data(), left.size());
    if (n > 0) {
      left.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) co_return errno_text(errno);
    if (Clock::now() >= deadline) co_return std::string("The command is not taking input");
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    try {
      auto r = co_await tavrin_platform::race(
          master->sd.async_wait(asio::posix::stream_descriptor::wait_write, asio::use_awaitable),
          timer.async_wait(asio::use_awaitable));
      if (r.index() == 1) co_return std::string("The command is not taking input");
    } catch (const std::system_error& e) {
      co_return e.code().message();
    }
  }
  co_return std::nullopt;
}

// ---------------------------------------------------------------- queries

bool BashSession::asks_locked() const {
  if (state_.last_input > state_.last_output) return false;
  auto tail = state_.output.tail_text(kPromptWindow);
  if (!tail.empty() && tail.back() == '\n') return false;
  return prompt_hint(tail).has_value();
}

bool BashSession::asks() const {
  std::lock_guard g(state_mu_);
  return asks_locked();
}

// Looser than asks: text ending in a newline may still yield a hint here.
std::optional<std::string> BashSession::prompt() const {
  std::lock_guard g(state_mu_);
  if (state_.last_input > state_.last_output) return std::nullopt;
  return prompt_hint(state_.output.tail_text(kPromptWindow));
}

bool BashSession::reads_keys() const {
  auto master = master_ref();
  if (!master) return false;
  struct termios t;
  if (::tcgetattr(master->fd(), &t) != 0) return false;
  // Without canonical mode the terminal hands over input key by key instead of in whole lines, as
  // full-screen programs expect. A closed or unreadable terminal gives false.
  return (t.c_lflag & ICANON) == 0;
}

// Walks backwards from the end, skipping blank lines, then reverses the result so the oldest comes
// first. For "a\n\nb \r\n" and n = 2 it collects "b", then "a", and returns {"a", "b"}. Fewer than
// n lines come back when the window holds fewer.
std::vector<std::string> BashSession::last_lines(std::size_t n) const {
  std::string tail;
  {
    std::lock_guard g(state_mu_);
    tail = state_.output.tail_text(kCardWindow);
  }
  std::vector<std::string> lines;
  std::string_view rest(tail);
  while (lines.size() < n && !rest.empty()) {
    auto nl = rest.rfind('\n');
    std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (line.empty()) continue;
    lines.push_back(cut_chars(line, kCardLineLength));
  }
  return {lines.rbegin(), lines.rend()};
}

std::string BashSession::preview() const {
  std::lock_guard g(state_mu_);
  auto since = state_.output.since(0);
  return truncate::truncate_tail(sanitize::terminal_text(since.bytes)).content;
}

Clock::time_point BashSession::last_output() const {
  std::lock_guard g(state_mu_);
  return state_.last_output;
}

Clock::time_point BashSession::last_activity() const {
  std::lock_guard g(state_mu_);
  return std::max(state_.last_output, state_.last_input);
}

std::uint64_t BashSession::total() const {
  std::lock_guard g(state_mu_);
  return state_.output.total();
}

std::uint64_t BashSession::read_mark() const {
  std::lock_guard g(state_mu_);
  return state_.read_mark;
}

// ---------------------------------------------------------------- wait

Task<WaitOutcome> BashSession::wait(std::uint64_t total_at_start, Clock::time_point since, Clock::duration quiet,
                                    bool quiet_after_output, std::optional<Clock::time_point> deadline,
                                    CancellationToken cancel, std::function<void()> on_change) {
  auto observer = changes();
  for (;;) {
    auto now = Clock::now();
    bool ended;
    std::uint64_t total;
    Clock::time_point last;
    bool asking = false;
    {
      std::lock_guard g(state_mu_);
      ended = state_.end.has_value();
      total = state_.output.total();
      last = state_.last_output;
      // Checked only after new output, so a prompt left from before this call does not shorten the
      // wait.
      if (total > total_at_start) asking = asks_locked();
    }
    // Silence from before the call does not count. With since = 10 s, last output at 12 s and
    // quiet = 20 s, the wait returns at 32 s, or at 14 s if the output looks like a prompt.
    auto ref = std::max(since, last);
    if (ended) co_return WaitOutcome::Ended;
    if (deadline && now >= *deadline) co_return WaitOutcome::TimedOut;
    std::optional<Clock::time_point> return_at;
    if (total > total_at_start) {
      return_at = ref + quiet;
      if (asking) return_at = std::min(*return_at, ref + kPromptSettle);
    } else if (!quiet_after_output) {
      return_at = ref + quiet;
    }
    if (return_at && now >= *return_at) co_return WaitOutcome::StillRunning;
    if (cancel.is_cancelled()) co_return WaitOutcome::Cancelled;

    std::optional<Clock::time_point> wake_at = return_at;
    if (deadline) wake_at = wake_at ? std::min(*wake_at, *deadline) : *deadline;
    if (wake_at) {
      // When the timer wins, nothing is returned here: the loop goes round and the tests above
      // decide between timeout and quiet. A false from changed means no further changes can come,
      // which is treated as an end.
      auto r = co_await tavrin_platform::race(observer.changed(), sleep_until(*wake_at), cancel.cancelled());
      if (r.index() == 0) {
        if (!std::get<0>(r)) co_return WaitOutcome::Ended;
        if (on_change) on_change();
      } else if (r.index() == 2) {
        co_return WaitOutcome::Cancelled;
      }
    } else {
      auto r = co_await tavrin_platform::race(observer.changed(), cancel.cancelled());
      if (r.index() == 0) {
        if (!std::get<0>(r)) co_return WaitOutcome::Ended;
        if (on_change) on_change();
      } else {
        co_return WaitOutcome::Cancelled;
      }
    }
  }
}

}  // namespace tavrin_agent::tools::bash_session
