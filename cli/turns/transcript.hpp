// The agent conversation one bot sees of a chat: its compaction summary
// first, then the stored messages as user, assistant and tool messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "agent/types.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// Never fails: a store failure is logged and gives an empty list.
std::vector<tavrin_agent::types::AgentMessage> transcript_bounded(app::App& app, const model::Chat& chat,
                                                                  const model::Bot& bot,
                                                                  const std::filesystem::path& workdir,
                                                                  std::optional<std::uint64_t> limit);

// The bot's compaction in the chat (at most one per bot).
const model::Compaction* compaction_of(const model::Chat& chat, const std::string& bot_id);

}  // namespace tavrin::turns
