/*
 * Looks an event's name up by the index of its active alternative, so the table must keep
 * AgentEvent's order of alternatives.
 */
#include "agent/events.hpp"

namespace tavrin_agent::types {

std::string_view kind_name(const AgentEvent& e) {
  static constexpr std::string_view names[] = {
      "AgentStart",   "AgentEnd",      "TurnStart",  "TurnEnd",           "RetryNotice",         "MessageStart",
      "MessageUpdate", "MessageEnd", "ToolExecutionStart", "ToolExecutionUpdate", "ToolExecutionEnd"};
  return names[e.value.index()];
}

}  // namespace tavrin_agent::types
