// The agent tool through which a bot calls one MCP tool of an installed
// plugin: the guard (read-only at once, else the user's rule, Auto-review or
// a permission question), the call on the pooled connection within its time
// limit, writing back tokens the connection renewed, and the bounded result.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "agent/tool.hpp"
#include "cli/model/auto_review.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "cli/plugin_store/server.hpp"
#include "cli/plugins/review/auto_review.hpp"
#include "platform/mcp/client.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {

// A call that has not answered by then is given up.
inline constexpr std::chrono::seconds kCallLimit{600};
// Text the model receives from one call, before the markers.
inline constexpr std::size_t kTextBudget = 50000;
inline constexpr std::string_view kTruncatedMarker = "\n[truncated]";

class PluginTool : public tavrin_agent::tool::Tool {
 public:
  struct Fields {
    std::shared_ptr<app::App> app;
    std::string chat_id;
    std::string bot_id;
    review::Trigger trigger;
    bool unattended = false;  // a routine's turn: nobody can answer a question
    std::string plugin_id;
    std::string plugin_name;
    std::shared_ptr<const Server> server;  // keeps the connection open
    // The server's record of the tool; shares the server's list, which
    // never changes.
    std::shared_ptr<const tavrin_platform::mcp::Tool> mcp_tool;
    std::string name;              // the dynamic name the model calls
    std::string description;       // what the model sees
    std::string tool_description;  // the server's own, for Auto-review
    bool read_only = false;
    tavrin_platform::Clock::duration call_limit = kCallLimit;
  };

  explicit PluginTool(Fields fields) : f_(std::move(fields)) {}
  const Fields& fields() const { return f_; }

  std::string name() const override { return f_.name; }
  std::string label() const override { return f_.plugin_name; }
  std::string description() const override { return f_.description; }
  tavrin_platform::Json parameters() const override;
  std::optional<tavrin_agent::tool::ExecutionMode> execution_mode() const override {
    return tavrin_agent::tool::ExecutionMode::Sequential;
  }
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const override;

 private:
  Fields f_;
};

// Puts the permission question for `tool` of the plugin; an "always" answer
// adds the rule "use {plugin name} {tool}" for exactly this tool (none for
// "install").
tavrin_platform::Task<Decision> ask(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
                                    std::string plugin_id, std::string plugin_name, std::string tool,
                                    std::string summary, tavrin_platform::Json arguments,
                                    std::optional<std::string> reason, tavrin_platform::CancellationToken cancel);

// The rule an "always" answer adds.
model::AutoReviewRule offered_rule(const std::string& plugin_id, const std::string& plugin_name,
                                   const std::string& tool);

// The question's summary: the tool, or "{tool} · {first 4 arguments}".
std::string permission_summary(const std::string& tool, const tavrin_platform::Json& arguments);

// What the model is shown of an MCP result: text within the budget, images,
// other blocks as JSON; "(no output)" or the structured content when empty.
std::vector<tavrin_agent::types::ContentPart> result_parts(const tavrin_platform::mcp::CallResult& result);

}  // namespace tavrin::plugins::mcp
