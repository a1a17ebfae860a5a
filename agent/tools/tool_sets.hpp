// The tools a coding bot gets, all bound to one working directory: the file
// tools around a shell tool, and the full set whose shell tools share one
// registry of pseudo-terminal sessions. The order of the list is the order
// in which the tools are offered to the model.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "agent/tool.hpp"
#include "agent/tools/bash.hpp"
#include "agent/tools/bash_session.hpp"

namespace tavrin_agent::tools {

using ToolSet = std::vector<std::shared_ptr<tool::Tool>>;

// read, write, edit, the given shell tool, grep, find, ls.
ToolSet with_bash(bash::BashTool bash, const std::filesystem::path& cwd);

// with_bash around a session shell tool on `sessions`, then bash_input and
// bash_output on the same registry.
ToolSet coding_tools_with_sessions(const std::filesystem::path& cwd,
                                   std::shared_ptr<bash_session::BashSessions> sessions);

}  // namespace tavrin_agent::tools
