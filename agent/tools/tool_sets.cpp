/*
 * Builds lists of shared tool objects whose file tools work from the same cwd. The larger set
 * starts from with_bash and appends two session tools, handing all three shell tools the same
 * BashSessions object.
 */
#include "agent/tools/tool_sets.hpp"

#include <chrono>

#include "agent/tools/edit.hpp"
#include "agent/tools/find.hpp"
#include "agent/tools/grep.hpp"
#include "agent/tools/ls.hpp"
#include "agent/tools/read.hpp"
#include "agent/tools/write.hpp"

namespace tavrin_agent::tools {

ToolSet with_bash(bash::BashTool bash, const std::filesystem::path& cwd) {
  return ToolSet{
      std::make_shared<read::ReadTool>(cwd),
      std::make_shared<write::WriteTool>(cwd),
      std::make_shared<edit::EditTool>(cwd),
      std::make_shared<bash::BashTool>(std::move(bash)),
      std::make_shared<grep::GrepTool>(cwd),
      std::make_shared<find::FindTool>(cwd),
      std::make_shared<ls::LsTool>(cwd),
  };
}

ToolSet coding_tools_with_sessions(const std::filesystem::path& cwd,
                                   std::shared_ptr<bash_session::BashSessions> sessions) {
  ToolSet set = with_bash(bash::BashTool::with_sessions(cwd, sessions), cwd);
  set.push_back(std::make_shared<bash_session::BashInputTool>(sessions, std::chrono::seconds(20)));
  // The last use of `sessions`, hence the move. Another tool that needs the registry has to be
  // added before this line.
  set.push_back(std::make_shared<bash_session::BashOutputTool>(std::move(sessions), std::chrono::seconds(20)));
  return set;
}

}  // namespace tavrin_agent::tools
