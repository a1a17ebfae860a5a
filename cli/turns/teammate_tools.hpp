// The tools with which a bot works with the other bots of the account:
// "list_teammates" shows the roster with Runners and presence;
// "message_bot" hands a task to a bot outside the chat, in that bot's own
// direct chat, counting the hops so bots cannot pass work on for ever.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent/tool.hpp"
#include "cli/model/bot.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// A turn whose job has passed a task along this many times without the
// user cannot message another bot.
inline constexpr std::uint32_t kMaxHops = 8;

class ListTeammates : public tavrin_agent::tool::InstantTool {
 public:
  ListTeammates(std::shared_ptr<app::App> app, std::string chat_id)
      : app_(std::move(app)), chat_id_(std::move(chat_id)) {}
  std::string name() const override { return "list_teammates"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  tavrin_agent::tool::ToolOutcome run(const tavrin_platform::Json& args) const override;

 private:
  std::shared_ptr<app::App> app_;
  std::string chat_id_;
};

class MessageBot : public tavrin_agent::tool::InstantTool {
 public:
  MessageBot(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot, std::uint32_t hops)
      : app_(std::move(app)), chat_id_(std::move(chat_id)), bot_(std::move(bot)), hops_(hops) {}
  std::string name() const override { return "message_bot"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_agent::tool::ToolOutcome run(const tavrin_platform::Json& args) const override;

 private:
  std::shared_ptr<app::App> app_;
  std::string chat_id_;
  model::Bot bot_;
  std::uint32_t hops_;
};

}  // namespace tavrin::turns
