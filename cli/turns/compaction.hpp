// Compaction of one bot's view of a chat: the older part becomes a summary
// by the bot's own model, after a short memory flush, and the chat records
// where the summary ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/compaction.hpp"
#include "agent/provider.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

using CompactionSettings = tavrin_agent::compaction::CompactionSettings;

struct Compacted {
  std::vector<tavrin_agent::types::AgentMessage> messages;
  std::uint64_t tokens_before = 0;
};

CompactionSettings compaction_settings(std::uint64_t context_window);
bool memory_flush_enabled();

// The token count before compaction, or none when there was nothing to compact.
tavrin_platform::Task<tavrin_platform::Result<std::optional<std::uint64_t>>> compact_chat(
    std::shared_ptr<app::App> app, model::Chat chat, model::Bot bot,
    std::shared_ptr<tavrin_agent::provider::Provider> provider, CompactionSettings settings,
    tavrin_platform::CancellationToken cancel);

tavrin_platform::Task<tavrin_platform::Result<std::optional<Compacted>>> compact_messages(
    std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
    std::shared_ptr<tavrin_agent::provider::Provider> provider, std::vector<tavrin_agent::types::AgentMessage> messages,
    CompactionSettings settings, tavrin_platform::CancellationToken cancel);

// "999", "1k", "999k", "1.5M".
std::string format_tokens(std::uint64_t count);

}  // namespace tavrin::turns
