// The agent tool "bash": runs a shell command in the agent's working
// directory, in the user's login-shell environment. With a session registry
// the command runs on a pseudo-terminal and may outlive the call; without
// one it runs on pipes and never outlives the call.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "agent/tool.hpp"
#include "agent/tools/bash_session.hpp"

namespace tavrin_agent::tools::bash {

using bash_session::BashSessions;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;

// SIGKILL to the process group `pgid`; nothing for 0.
void kill_group(pid_t pgid);

class BashTool : public tool::Tool {
 public:
  // The shell is $TAVRIN_SHELL when set and not empty, else /bin/bash when
  // it exists, else /bin/sh.
  explicit BashTool(std::filesystem::path cwd);
  static BashTool with_sessions(std::filesystem::path cwd, std::shared_ptr<BashSessions> sessions);

  std::string name() const override { return "bash"; }
  std::string description() const override;
  Json parameters() const override;
  Task<tool::ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                  tool::OnUpdate on_update) const override;

  const std::string& shell() const { return shell_; }

 private:
  Task<tool::ToolOutcome> run_piped(std::string command, std::optional<double> timeout, CancellationToken cancel,
                                    tool::OnUpdate on_update) const;

  std::filesystem::path cwd_;
  std::string shell_;
  std::chrono::steady_clock::duration quiet_period_ = std::chrono::seconds(20);
  std::shared_ptr<BashSessions> sessions_;
};

}  // namespace tavrin_agent::tools::bash
