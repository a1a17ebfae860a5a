// The built-in tools a turn offers before the plugin discovery tools:
// teammates, bot creation and editing, routines, and finding, installing
// and connecting plugins.
#pragma once

#include "cli/memory/store.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/tools/bash_session.hpp"
#include "agent/tools/tool_sets.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/job.hpp"
#include "cli/model/message.hpp"
#include "cli/model/routine.hpp"
#include "cli/plugins/mcp/turn_tools.hpp"
#include "cli/plugins/review/auto_review.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}




namespace tavrin::turns {
// The teammate, bot editing, routines and plugin tools: the tools that go
// before the plugin discovery tools, in order.
tavrin_agent::tools::ToolSet builtin_tools(std::shared_ptr<app::App> app, const model::Chat& chat,
                                         const model::Bot& bot, const model::Job& job,
                                         const memory::MemoryStore& memory, bool from_routine);
}  // namespace tavrin::turns
