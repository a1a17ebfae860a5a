// The loop hooks of a bot's turn, the hooks that change nothing, and
// steering: user messages that reach a running turn of their chat.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "agent/agent.hpp"
#include "agent/agent_loop.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/message.hpp"
#include "cli/turns/compaction.hpp"
#include "cli/turns/builtin_tools.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

using tavrin_agent::agent_loop::Task;
using tavrin_agent::types::AgentMessage;

class TurnHooks : public tavrin_agent::agent_loop::LoopHooks {
 public:
  plugins::review::Trigger trigger;
  std::string chat_id;
  model::Bot bot;
  std::filesystem::path workdir;
  CompactionSettings settings;
  std::shared_ptr<app::App> app;
  std::shared_ptr<tavrin_agent::provider::Provider> provider;
  std::shared_ptr<plugins::mcp::TurnTools> turn_tools;
  std::uint64_t context_window = 0;
  std::optional<tavrin_agent::agent::AgentMessageQueue> steering_queue;
  bool from_routine = false;

  Task<std::vector<AgentMessage>> transform_context(std::vector<AgentMessage> messages,
                                                    tavrin_platform::CancellationToken cancel) override;
  std::vector<tavrin_agent::types::LlmMessage> convert_to_llm(std::span<const AgentMessage> messages) override;
  Task<std::vector<AgentMessage>> steering_messages() override;
  Task<std::optional<tavrin_agent::agent_loop::BeforeToolCallResult>> before_tool_call(
      const tavrin_agent::agent_loop::BeforeToolCallContext& ctx) override;
  Task<std::optional<tavrin_agent::agent_loop::NextTurn>> prepare_next_turn(
      const tavrin_agent::agent_loop::TurnContext& ctx) override;
};

// Hooks that change nothing, with the compaction summary shown to the model.
class QuietHooks : public tavrin_agent::agent_loop::LoopHooks {
 public:
  std::vector<tavrin_agent::types::LlmMessage> convert_to_llm(std::span<const AgentMessage> messages) override;
};

// Puts a complete user message into the steering queue of the chat's
// running turn, if there is one.
void hear_user_message(app::App& app, const model::Message& message);
// The compaction summary as its model message; other custom entries dropped.
std::vector<tavrin_agent::types::LlmMessage> convert_with_compaction(std::span<const AgentMessage> messages);
// Every steering entry replaced by the user message it carries.
Task<std::vector<AgentMessage>> materialize_steering_messages(std::vector<AgentMessage> messages,
                                                              std::shared_ptr<app::App> app, model::Bot bot,
                                                              std::filesystem::path workdir,
                                                              tavrin_platform::CancellationToken cancel);
std::optional<AgentMessage> steering_message(app::App& app, const model::Message& message,
                                             const std::filesystem::path& workdir, bool images);

}  // namespace tavrin::turns
