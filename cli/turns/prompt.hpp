// Every text a turn writes for the model besides the transcript: the
// system prompt, the cues after the transcript, and the helpers for bot
// mentions, time labels and bot lookups.
#pragma once

#include "cli/turns/labels.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent/types.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/job.hpp"
#include "cli/model/routine.hpp"
#include "cli/turns/builtin_tools.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// The notes appended after a turn's transcript.
struct TurnNotes {
  std::optional<std::string> brief;
  std::optional<std::string> cue;
  std::optional<std::string> setup;
};

std::string system_prompt(app::App& app, const model::Chat& chat, const model::Bot& bot, const model::Job& job,
                          const memory::MemoryStore& memory, const std::optional<model::Routine>& routine,
                          const std::vector<plugins::mcp::PluginBrief>& plugins);
// The compact JSON of the installed plugins and their skills, at most
// 3840 bytes.
std::string plugin_catalog(const std::vector<plugins::mcp::PluginBrief>& plugins);

std::optional<std::string> command_cue(app::App& app, const model::Job& job);
std::string room_turn_cue(app::App& app, const model::Chat& chat, const model::Bot& bot, const model::Job& job);
std::string setup_cue(app::App& app, const model::TemplateSetup& setup);
std::optional<std::string> recent_work_brief(app::App& app, const model::Bot& bot, const std::string& chat_id,
                                             std::int64_t now);

// The transcript with the notes appended, and the prompt-cache positions.
std::pair<std::vector<tavrin_agent::types::AgentMessage>, std::vector<std::uint64_t>> with_turn_notes(
    std::vector<tavrin_agent::types::AgentMessage> transcript, const TurnNotes& notes);

// The text with " (id {})" after the first @mention of each mentioned bot.
std::string with_mention_ids(app::App& app, const std::string& text, const std::vector<std::string>& mentioned);
tavrin_platform::Result<model::Bot> bot_by_id(const std::vector<model::Bot>& bots, const std::string& id);

}  // namespace tavrin::turns
