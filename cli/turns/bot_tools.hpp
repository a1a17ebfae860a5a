// The tools with which a bot builds and tunes its team: "create_bot" makes
// a teammate on the caller's Runner (joining a small group chat),
// "edit_bot" changes any bot's profile. Both go through the application
// state, so every change is saved, shared and announced.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "agent/tool.hpp"
#include "cli/model/bot.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// The icon and colour of a new bot, chosen from its name (equal in any case).
std::pair<std::string, std::string> icon_for_name(const std::string& name);

class CreateBot : public tavrin_agent::tool::InstantTool {
 public:
  CreateBot(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot)
      : app_(std::move(app)), chat_id_(std::move(chat_id)), bot_(std::move(bot)) {}
  std::string name() const override { return "create_bot"; }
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
};

class EditBot : public tavrin_agent::tool::InstantTool {
 public:
  EditBot(std::shared_ptr<app::App> app, model::Bot bot) : app_(std::move(app)), bot_(std::move(bot)) {}
  std::string name() const override { return "edit_bot"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_agent::tool::ToolOutcome run(const tavrin_platform::Json& args) const override;

 private:
  std::shared_ptr<app::App> app_;
  model::Bot bot_;
};

}  // namespace tavrin::turns
