// Child processes for tools: started clean (no inherited descriptors above
// 2, empty signal mask, default signal dispositions), their exit learnt
// asynchronously without reaping, so that the process group can still be
// signalled safely until the end has been recorded.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/task.hpp"

namespace tavrin_platform::child_process {

// (name, value) changes applied on top of the daemon's environment, in
// order; a value of none removes the name.
using EnvChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

struct SpawnOptions {
  std::string program;
  std::vector<std::string> args;  // after the program name
  std::optional<std::filesystem::path> cwd;
  EnvChanges env;
  // Descriptors that become 0, 1 and 2 in the child; -1 means the null device.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  bool new_session = false;        // setsid: leads a new session and group
  bool controlling_tty = false;    // the terminal on descriptor 0 becomes the controlling one
  bool new_process_group = false;  // leads a new process group
  bool ignore_sighup = false;
  // When not 0, the child gets this signal when the daemon's thread that
  // started it ends, the daemon killed outright included (Linux only): for
  // helpers that are of no use to anyone once the daemon is gone. Start
  // such a child from a thread that lives as long as the daemon (a runtime
  // thread).
  int parent_death_signal = 0;
};

struct ExitStatus {
  std::optional<int> code;    // exited normally
  std::optional<int> signal;  // ended by this signal
  bool success() const { return code && *code == 0; }
};

class Child {
 public:
  // Starts the process; `ec` is set (and none returned) when it cannot start,
  // including a failure of the child's own set-up before the program runs.
  static std::shared_ptr<Child> spawn(const tavrin_platform::Executor& ex, const SpawnOptions& options,
                                      std::error_code& ec);

  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // Completes when the process has exited, giving its status; the process
  // is not reaped (its id stays reserved). Throws std::system_error when
  // the exit cannot be learnt. Honours the awaiting operation's
  // cancellation. One waiter at a time.
  tavrin_platform::Task<ExitStatus> wait_exit();

  // Sends `sig` to the child's process group unless the child was reaped.
  void signal_group(int sig);
  // Sends `sig` to the child itself unless it was reaped.
  void signal(int sig);

  // Reaps the exited child; call only after wait_exit completed. Idempotent.
  void reap();

 private:
  struct Impl;
  Child(pid_t pid, std::unique_ptr<Impl> impl);
  pid_t pid_;
  std::unique_ptr<Impl> impl_;
  std::mutex mu_;
  bool reaped_ = false;
};

// The environment of the daemon with `changes` applied, as NAME=VALUE texts.
std::vector<std::string> build_environment(const EnvChanges& changes);

}  // namespace tavrin_platform::child_process
