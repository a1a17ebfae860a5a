// A shell command running on a pseudo-terminal of its own, with everything
// it prints kept (in memory and, past a threshold, in a spill file), so
// that it can outlive the tool call that started it. Also the decision loop
// every shell tool waits with, the result built from a session, and the
// tools that type into a session and read from it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/child_process.hpp"
#include "agent/tool.hpp"
#include "agent/tools/bash_session_output.hpp"
#include "agent/tools/bash_session_prompt.hpp"
#include "platform/result.hpp"
#include "platform/task_group.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::tools::bash_session {

using Clock = std::chrono::steady_clock;
using tavrin_platform::CancellationToken;
using tavrin_platform::Err;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

struct SessionEnd {
  enum class Kind { Exited, Signaled, Reason };
  Kind kind = Kind::Exited;
  int value = 0;       // exit code or signal number
  std::string reason;  // for Reason

  static SessionEnd exited(int code) { return {Kind::Exited, code, {}}; }
  static SessionEnd signaled(int sig) { return {Kind::Signaled, sig, {}}; }
  static SessionEnd because(std::string text) { return {Kind::Reason, 0, std::move(text)}; }
  std::string describe() const;
  bool operator==(const SessionEnd&) const = default;
};

enum class WaitOutcome { Ended = 0, StillRunning = 1, TimedOut = 2, Cancelled = 3 };

struct SessionState {
  Output output;
  std::optional<SessionEnd> end;
  Clock::time_point last_output;
  Clock::time_point last_input;
  std::uint64_t read_mark = 0;
  bool output_closed = false;
  // When the reader last found nothing more to read: the end of a command
  // waits for a drain after the exit, however late a busy machine runs it.
  Clock::time_point drained_at;
  // The command has exited and its end waits on the drain: only then does a
  // drain wake anyone.
  bool draining = false;
};

class BashSession;

// The registry that keeps sessions beyond one tool call (one per turn).
class BashSessions {
 public:
  virtual ~BashSessions() = default;
  virtual void insert(const std::string& call_id, std::shared_ptr<BashSession> session) = 0;
  virtual std::shared_ptr<BashSession> get(const std::string& session_id) = 0;
  virtual void remove(const std::string& session_id) = 0;
};

struct PtyPair {
  int master = -1;
  int slave = -1;
};
// A new 24x80 pseudo-terminal that does not echo; the master non-blocking,
// both close-on-exec.
Result<PtyPair, std::error_code> open_pty();

// "bash-" and 6 lower-case hexadecimal digits.
std::string new_id();
// An id from `draw` that no live session of this process holds, drawn again
// on a clash; every session claims its id and releases it when destroyed.
std::string claim_id(const std::function<std::string()>& draw);
void release_id(const std::string& id);

// Seconds in the shortest decimal form: 30 -> "30", 2.5 -> "2.5",
// 0.00001 -> "0.00001" (never an exponent).
std::string seconds_text(double seconds);

// The longest time-out or wait honoured; longer ones are clamped to it.
// Kills the process group of every command this process started and has
// not reaped, whichever session (or none) still holds it, and every one
// started after it: the last step of a process that ends, on every way
// out, so that no command outlives it.
void kill_every_group();

inline constexpr double kMaxSeconds = 1e9;
Clock::duration seconds_duration(double seconds);

class BashSession : public std::enable_shared_from_this<BashSession> {
  struct Private {};

 public:
  struct Master;

  // Starts `shell -c command` in `cwd` on a new terminal, with the reader
  // and waiter tasks. The error is the system's text.
  static Task<Result<std::shared_ptr<BashSession>, std::string>> spawn(std::string shell, std::string command,
                                                                      std::filesystem::path cwd,
                                                                      tavrin_platform::child_process::EnvChanges env,
                                                                      std::optional<double> timeout);

  BashSession(Private, std::string command, std::shared_ptr<Master> master,
              std::shared_ptr<tavrin_platform::child_process::Child> child);
  ~BashSession();
  BashSession(const BashSession&) = delete;
  BashSession& operator=(const BashSession&) = delete;

  const std::string& id() const { return id_; }
  const std::string& command() const { return command_; }
  Clock::time_point started() const { return started_; }
  std::uint32_t pgid() const { return pgid_; }

  void push_output(std::string_view bytes);
  std::optional<SessionEnd> end() const;
  void stop(const std::string& reason);
  void close();
  // Nothing, or the error text.
  Task<std::optional<std::string>> write(std::string bytes);
  bool asks() const;
  std::optional<std::string> prompt() const;
  bool reads_keys() const;
  std::vector<std::string> last_lines(std::size_t n) const;
  std::string preview() const;
  Clock::time_point last_output() const;
  Clock::time_point last_activity() const;
  std::uint64_t total() const;
  std::uint64_t read_mark() const;
  tavrin_platform::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }

  Task<WaitOutcome> wait(std::uint64_t total_at_start, Clock::time_point since, Clock::duration quiet,
                         bool quiet_after_output, std::optional<Clock::time_point> deadline,
                         CancellationToken cancel, std::function<void()> on_change);

  // Run by the waiter: collects late output, then closes and records the end.
  Task<void> exited(SessionEnd candidate);

  // The state, for code that builds results; hold the lock briefly.
  template <class F>
  auto with_state(F f) const {
    std::lock_guard g(state_mu_);
    return f(state_);
  }
  template <class F>
  auto with_state_mut(F f) {
    std::lock_guard g(state_mu_);
    return f(state_);
  }

  void bump();
  void kill_group();
  // Awaits the reader and the waiter (which reaps the command) within
  // `bound`; false when one did not end in time.
  Task<bool> join_tasks(Clock::duration bound) { return tasks_.join(bound); }

 private:
  bool asks_locked() const;
  std::shared_ptr<Master> master_ref() const;
  static Task<void> reader(std::shared_ptr<Master> master, CancellationToken close_token,
                           std::weak_ptr<BashSession> weak);
  static Task<void> waiter(std::shared_ptr<tavrin_platform::child_process::Child> child, std::weak_ptr<BashSession> weak,
                           std::optional<Clock::time_point> deadline, double timeout);

  std::string id_;
  std::string command_;
  Clock::time_point started_;
  tavrin_platform::WatchSender<std::uint64_t> changes_{0};
  std::atomic<std::uint64_t> change_count_{0};
  CancellationToken close_token_;
  mutable std::mutex state_mu_;
  SessionState state_;
  mutable std::mutex master_mu_;
  std::shared_ptr<Master> master_;
  std::shared_ptr<tavrin_platform::child_process::Child> child_;
  // The reader and the waiter; they hold the session weakly, and go with it
  // (its end kills the command, and a child left unreaped is reaped on its
  // own).
  tavrin_platform::TaskGroup tasks_{"shell session"};
  std::uint32_t pgid_ = 0;
};

// "$ " and the first line of the command, cut to 60 characters.
std::string command_summary(std::string_view command);

// The result of a shell tool call from its session (see the tools).
Task<tool::ToolOutcome> session_result(std::shared_ptr<BashSession> session, BashSessions& sessions,
                                       std::uint64_t mark, WaitOutcome outcome, Clock::duration quiet, bool first);

// The session-mode bash call.
Task<tool::ToolOutcome> run(std::string shell, std::string command, std::filesystem::path cwd,
                            std::optional<double> timeout, std::shared_ptr<BashSessions> sessions,
                            std::string call_id, Clock::duration quiet, CancellationToken cancel,
                            tool::OnUpdate on_update);

// The bytes that bash_input types for `text`: an escaped key spelt out
// (backslash u00XX or xXX with a control byte, optionally a key-code tail)
// becomes that key; any other text is typed unchanged.
std::string typed_keys(const std::string& text);

// What bash_input and bash_output share: the registry they look sessions up
// in, and how long a quiet command is waited for.
class SessionTool : public tool::Tool {
 public:
  SessionTool(std::shared_ptr<BashSessions> sessions, Clock::duration quiet_period = std::chrono::seconds(20))
      : sessions_(std::move(sessions)), quiet_period_(quiet_period) {}

 protected:
  std::shared_ptr<BashSessions> sessions_;
  Clock::duration quiet_period_;
};

class BashInputTool : public SessionTool {
 public:
  using SessionTool::SessionTool;
  std::string name() const override { return "bash_input"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;
};

class BashOutputTool : public SessionTool {
 public:
  using SessionTool::SessionTool;
  std::string name() const override { return "bash_output"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;
};

}  // namespace tavrin_agent::tools::bash_session
