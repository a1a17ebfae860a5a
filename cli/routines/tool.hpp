// The "routines" tool: a bot lists, creates, edits, pauses, resumes, runs
// and deletes its own routines during a turn, naming them by name (in any
// ASCII letter case) or by id.
#pragma once

#include <memory>
#include <string>

#include "agent/tool.hpp"
#include "cli/model/bot.hpp"
#include "cli/routines/scheduler.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

class Routines : public tavrin_agent::tool::Tool {
 public:
  // `now` dates the next-run labels; the process clock when empty.
  Routines(model::Bot bot, std::shared_ptr<app::App> app, routines::WallClock now = {})
      : bot_(std::move(bot)), app_(std::move(app)), now_(std::move(now)) {}

  std::string name() const override { return "routines"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const override;
  // The answer of one call, worked out at once.
  tavrin_agent::tool::ToolOutcome call(const tavrin_platform::Json& args) const;

 private:
  model::Bot bot_;
  std::shared_ptr<app::App> app_;
  routines::WallClock now_;
};

}  // namespace tavrin::turns
