// The check before every tool call of a user-facing turn: shell commands and
// the keystrokes typed into running commands pass the static checks,
// Auto-review, or the user; an unattended turn refuses what needs asking.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_loop.hpp"
#include "cli/model/auto_review.hpp"
#include "cli/model/bot.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "cli/plugins/review/auto_review.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::local_review {

using Verdict = std::optional<tavrin_agent::agent_loop::BeforeToolCallResult>;  // none: the call runs

tavrin_platform::Task<Verdict> before_tool_call(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
                                                plugins::review::Trigger trigger, std::filesystem::path workdir,
                                                bool from_routine, tavrin_agent::types::ToolCall call,
                                                tavrin_platform::CancellationToken cancel);

tavrin_platform::Task<Verdict> review_input(std::shared_ptr<app::App> app, std::string chat_id, model::Bot bot,
                                            plugins::review::Trigger trigger, bool from_routine,
                                            tavrin_agent::types::ToolCall call,
                                            tavrin_platform::CancellationToken cancel);

// Asks on a command card: its run reads "asking" while the question waits.
tavrin_platform::Task<plugins::mcp::Decision> ask_on_card(std::shared_ptr<app::App> app, std::string chat_id,
                                                          std::string card_id, std::optional<std::string> reason,
                                                          std::optional<std::string> rule_text,
                                                          std::optional<model::AutoReviewRule> rule,
                                                          tavrin_platform::CancellationToken cancel);

// "$ " and the command's words joined by single spaces, 180 characters kept.
std::string command_summary(std::string_view command);

// A block that also ends the turn.
tavrin_agent::agent_loop::BeforeToolCallResult dismissed(std::string text);

}  // namespace tavrin::local_review
