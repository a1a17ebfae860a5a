// The tools with which a bot finds plugins in the marketplace and learns
// which of them its Runner already has.
#pragma once

#include <memory>
#include <string>

#include "cli/turns/tool_args.hpp"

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

}  // namespace tavrin::turns
