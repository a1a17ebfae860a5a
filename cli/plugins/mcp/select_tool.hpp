// mcp_select_tool: makes one catalogue tool callable by its exact dynamic
// name from the next model step on; it never runs the tool.
#pragma once

#include <memory>
#include <string>

#include "agent/tool.hpp"

namespace tavrin::plugins::mcp {

class TurnTools;

class McpSelectTool : public tavrin_agent::tool::Tool {
 public:
  explicit McpSelectTool(std::shared_ptr<TurnTools> tools) : tools_(std::move(tools)) {}
  std::string name() const override { return "mcp_select_tool"; }
  std::string description() const override;
  tavrin_platform::Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const override;

 private:
  std::shared_ptr<TurnTools> tools_;
};

}  // namespace tavrin::plugins::mcp
