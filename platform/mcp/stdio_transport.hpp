// MCP over a child process's standard input and output: one JSON message
// per line each way. Lines that are not JSON (a server's stray prints) are
// skipped. Closing ends stdin, gives the server a moment to leave, then
// sends SIGTERM and finally SIGKILL, and reaps it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/mcp/jsonrpc.hpp"
#include "platform/task_group.hpp"

namespace tavrin_platform::mcp {

struct StdioCommand {
  // A name without "/" is looked up in the PATH of the child's environment
  // (the daemon's environment with `env` applied), not in the daemon's.
  std::string program;
  std::vector<std::string> args;
  tavrin_platform::child_process::EnvChanges env;
  std::optional<std::filesystem::path> cwd;
};

// How long a closed server may take to exit after its stdin ended, and
// after SIGTERM, before the next step.
inline constexpr auto kStdioExitGrace = std::chrono::seconds(2);

// The program file `program` names for a child with environment `env`:
// itself when it holds a "/", else the first executable file of that name
// in the child's PATH; none when there is no such file.
std::optional<std::string> find_program(const std::string& program,
                                        const tavrin_platform::child_process::EnvChanges& env);

// The reapers of the servers whose transports were closed. A server leaves
// after its transport is gone (stdin closed, then SIGTERM, then SIGKILL),
// so the process owns these: a stopping process awaits them, and never
// cancels them, as they are what ends the children.
TaskGroup& server_exits();

class StdioTransport final : public Transport {
 public:
  // Starts the child with stdin and stdout as pipes and stderr inherited.
  // Throws std::system_error (with the system's error) when it cannot start.
  static std::unique_ptr<StdioTransport> spawn(Executor ex, const StdioCommand& command);

  ~StdioTransport() override;
  void start(Deliver deliver, Closed closed) override;
  Task<void> send(Json message, CancellationToken token) override;
  void close() override;
  Task<bool> finish(Clock::duration bound) override;

  pid_t pid() const;

  struct Shared;

 private:
  explicit StdioTransport(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin_platform::mcp
