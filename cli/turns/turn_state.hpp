// One running turn's state: the loop's events become the bot's reply
// messages, its tool cards, the job activity and the chat's usage.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/events.hpp"
#include "platform/json.hpp"
#include "cli/model/job.hpp"
#include "cli/model/message.hpp"
#include "cli/turns/builtin_tools.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

using tavrin_platform::Json;

using Clock = std::chrono::steady_clock;

struct TurnState {
  std::optional<model::Message> reply;
  model::Job job;
  std::string chat_id;
  std::string bot_id;
  std::string model;
  std::vector<std::pair<std::string, std::string>> cards;  // (tool call id, card message id)
  std::vector<std::string> used_tools;
  std::optional<std::string> error;
  std::optional<std::string> last_reply;
  Clock::time_point stream_mark;
  std::shared_ptr<app::App> app;
  std::shared_ptr<plugins::mcp::TurnTools> turn_tools;
  std::uint64_t context_window = 0;
  std::size_t parts_done = 0;
  std::size_t published = 0;
  bool replied = false;
  bool failed = false;
  // The clock of the publication rules; tests replace it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  TurnState(std::shared_ptr<app::App> app, model::Job job, std::string model,
            std::shared_ptr<plugins::mcp::TurnTools> turn_tools, std::uint64_t context_window);

  void handle(tavrin_agent::types::AgentEvent event);
  void start_tool(app::App& app, model::Message card);
  void complete(model::Message message, std::string_view text);
  void finish();

 private:
  model::Message fresh_reply() const;
  model::Message take_reply();
  void streaming_pass(const tavrin_agent::types::AssistantMessage& message);
  void end_reply(const tavrin_agent::types::AssistantMessage& message);
  void fail_reply(const tavrin_agent::types::AssistantMessage& message, const std::vector<std::string_view>& parts);
  void open_card(const std::string& call_id, const std::string& name, const Json& args);
  void close_card(const std::string& call_id, const std::string& name, const tavrin_agent::tool::ToolResult& result,
                  bool is_error);
  void open_server_card(const tavrin_agent::provider::AssistantEvent::ServerToolStart& ev);
  void close_server_card(const tavrin_agent::provider::AssistantEvent::ServerToolEnd& ev);
  std::optional<std::string> card_of(const std::string& call_id) const;
};

// The event sink of a turn: every event is applied under the state's lock.
class TurnSink : public tavrin_agent::agent_loop::EventSink {
 public:
  explicit TurnSink(std::shared_ptr<TurnState> state) : state_(std::move(state)) {}
  tavrin_platform::Task<void> on_event(const tavrin_agent::types::AgentEvent& event) override;

  // Runs `f` on the state under its lock.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard g(mu_);
    return f(*state_);
  }

 private:
  std::mutex mu_;
  std::shared_ptr<TurnState> state_;
};

}  // namespace tavrin::turns
