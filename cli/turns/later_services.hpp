// What a turn needs of the modules that are still being built, in the
// least form a turn can run with: the bot's memory (an empty
// MEMORY.md, no topics, no diary), the tool places of installing and connecting plugins (none).
// Each keeps the name its module will have, so that module replaces the
// matching piece of this file without touching the turn engine.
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
tavrin_agent::tools::ToolSet later_tools(std::shared_ptr<app::App> app, const model::Chat& chat,
                                         const model::Bot& bot, const model::Job& job,
                                         const memory::MemoryStore& memory, bool from_routine);
}  // namespace tavrin::turns
