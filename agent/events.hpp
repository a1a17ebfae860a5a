// The agent loop's progress report: eleven kinds of event, each holding
// its own copies of what it reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/provider.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"

namespace tavrin_agent::types {

namespace agent_event {
struct AgentStart {
  friend bool operator==(const AgentStart&, const AgentStart&) = default;
};
// Owns its list of messages, so a receiver can keep the event after the sender's own list has
// changed.
struct AgentEnd {
  std::vector<AgentMessage> messages;
  friend bool operator==(const AgentEnd&, const AgentEnd&) = default;
};
struct TurnStart {
  friend bool operator==(const TurnStart&, const TurnStart&) = default;
};
// Joins one assistant message with a list of tool results, which may be empty.
struct TurnEnd {
  AssistantMessage message;
  std::vector<ToolResultMessage> tool_results;
  friend bool operator==(const TurnEnd&, const TurnEnd&) = default;
};
// The delay is in milliseconds; the counters stay 0 unless the sender sets them.
struct RetryNotice {
  std::string error;
  std::uint64_t delay_ms = 0;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  friend bool operator==(const RetryNotice&, const RetryNotice&) = default;
};
struct MessageStart {
  AgentMessage message;
  friend bool operator==(const MessageStart&, const MessageStart&) = default;
};
// Carries the message together with the provider event, and two updates are equal just when both
// parts are.
struct MessageUpdate {
  AgentMessage message;
  provider::AssistantEvent event;
  friend bool operator==(const MessageUpdate&, const MessageUpdate&) = default;
};
struct MessageEnd {
  AgentMessage message;
  friend bool operator==(const MessageEnd&, const MessageEnd&) = default;
};
// The call id also appears in the update and end events, so a receiver can match the three even
// when the same tool runs more than once.
struct ToolExecutionStart {
  std::string tool_call_id;
  std::string tool_name;
  Json args;
  friend bool operator==(const ToolExecutionStart&, const ToolExecutionStart&) = default;
};
struct ToolExecutionUpdate {
  std::string tool_call_id;
  std::string tool_name;
  Json args;
  tool::ToolResult partial;
  friend bool operator==(const ToolExecutionUpdate&, const ToolExecutionUpdate&) = default;
};
// Unlike the start and update events this one has no arguments; a receiver that needs them here
// must remember them by call id. The error flag stands beside the result and takes part in
// equality.
struct ToolExecutionEnd {
  std::string tool_call_id;
  std::string tool_name;
  tool::ToolResult result;
  bool is_error = false;
  friend bool operator==(const ToolExecutionEnd&, const ToolExecutionEnd&) = default;
};
}  // namespace agent_event

// The order of the alternatives is part of the contract: kind_name uses the active index as a
// position in its table, so a new kind needs a name at the same place there. The aliases let
// callers write AgentEvent::TurnStart without naming the inner namespace.
struct AgentEvent
    : OneOf<agent_event::AgentStart, agent_event::AgentEnd, agent_event::TurnStart, agent_event::TurnEnd,
            agent_event::RetryNotice, agent_event::MessageStart, agent_event::MessageUpdate,
            agent_event::MessageEnd, agent_event::ToolExecutionStart, agent_event::ToolExecutionUpdate,
            agent_event::ToolExecutionEnd> {
  using AgentStart = agent_event::AgentStart;
  using AgentEnd = agent_event::AgentEnd;
  using TurnStart = agent_event::TurnStart;
  using TurnEnd = agent_event::TurnEnd;
  using RetryNotice = agent_event::RetryNotice;
  using MessageStart = agent_event::MessageStart;
  using MessageUpdate = agent_event::MessageUpdate;
  using MessageEnd = agent_event::MessageEnd;
  using ToolExecutionStart = agent_event::ToolExecutionStart;
  using ToolExecutionUpdate = agent_event::ToolExecutionUpdate;
  using ToolExecutionEnd = agent_event::ToolExecutionEnd;
  using OneOf::OneOf;
};

// The kind's name, for logs and tests ("AgentStart", ...).
std::string_view kind_name(const AgentEvent& e);

}  // namespace tavrin_agent::types
