// The tools with which a bot finds plugins in the marketplace, learns
// which of them its Runner already has, installs one there once the user
// allows it, and puts a sign-in card for one into the chat.
#pragma once

#include <memory>
#include <string>

#include "agent/tool.hpp"
#include "cli/model/bot.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

class SearchPlugins : public tavrin_agent::tool::Tool {
 public:
  explicit SearchPlugins(std::shared_ptr<app::App> app) : app_(std::move(app)) {}
  std::string name() const override { return "search_plugins"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const override;

 private:
  std::shared_ptr<app::App> app_;
};

class InstallPlugin : public tavrin_agent::tool::Tool {
 public:
  InstallPlugin(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot, bool from_routine)
      : app_(std::move(app)), chat_id_(std::move(chat_id)), bot_(std::move(bot)), from_routine_(from_routine) {}
  std::string name() const override { return "install_plugin"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  // Two questions of one reply are asked one at a time.
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const override;

 private:
  std::shared_ptr<app::App> app_;
  std::string chat_id_;
  model::Bot bot_;
  bool from_routine_;
};

class ConnectPlugin : public tavrin_agent::tool::InstantTool {
 public:
  ConnectPlugin(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot)
      : app_(std::move(app)), chat_id_(std::move(chat_id)), bot_(std::move(bot)) {}
  std::string name() const override { return "connect_plugin"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  tavrin_agent::tool::ToolOutcome run(const tavrin_platform::Json& args) const override;

 private:
  std::shared_ptr<app::App> app_;
  std::string chat_id_;
  model::Bot bot_;
};

}  // namespace tavrin::turns
