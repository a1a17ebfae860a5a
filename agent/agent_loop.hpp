// The agent loop: asks the model for a reply, runs the reply's tool calls
// under the owner's hooks, feeds the results back and repeats until the
// model stops calling tools and the owner has nothing more to add. Progress
// leaves the loop only as AgentEvents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "agent/events.hpp"
#include "agent/provider.hpp"
#include "agent/request.hpp"
#include "agent/retry.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::agent_loop {

using tavrin_platform::CancellationToken;
using tavrin_platform::Err;
using tavrin_platform::Result;
using tavrin_platform::Task;
using types::AgentEvent;
using types::AgentMessage;
using types::AssistantMessage;
using types::ToolCall;
using types::ToolResultMessage;

struct AgentContext {
  std::string system_prompt;
  std::vector<AgentMessage> messages;
  std::vector<std::shared_ptr<tool::Tool>> tools;
  std::vector<std::uint64_t> cache_points;  // "after the first N messages"
};

// What the hooks are shown; references into the running loop, valid only
// during the call.
struct BeforeToolCallContext {
  const AssistantMessage& assistant_message;
  const ToolCall& tool_call;
  const Json& args;  // after the object check, preparation and validation
  const AgentContext& context;
  const CancellationToken& cancel;
};

struct BeforeToolCallResult {
  bool block = false;
  std::optional<std::string> reason;  // absent: "Tool execution was blocked"
  std::optional<Json> args;           // replaces the arguments when not blocked
  bool terminate = false;             // the blocked result's terminate flag
};

struct AfterToolCallContext {
  const AssistantMessage& assistant_message;
  const ToolCall& tool_call;
  const Json& args;  // what the tool ran with
  const tool::ToolResult& result;
  bool is_error;
  const AgentContext& context;
};

// Each present field replaces the matching part of the call's outcome.
struct AfterToolCallResult {
  std::optional<std::vector<types::ContentPart>> content;
  std::optional<Json> details;
  std::optional<bool> is_error;
  std::optional<bool> terminate;
};

struct TurnContext {
  const AssistantMessage& message;
  const std::vector<ToolResultMessage>& tool_results;
  const AgentContext& context;
  const std::vector<AgentMessage>& new_messages;
};

struct NextTurn {
  std::optional<AgentContext> context;           // replaces the whole context
  std::shared_ptr<provider::Provider> provider;  // used for every later call
};

// The owner's hooks. Shared, usable from any thread; the loop calls them
// from its own task, one at a time.
class LoopHooks {
 public:
  virtual ~LoopHooks() = default;
  virtual Task<std::vector<AgentMessage>> transform_context(std::vector<AgentMessage> messages,
                                                            CancellationToken cancel) {
    (void)cancel;
    co_return messages;
  }
  virtual std::vector<types::LlmMessage> convert_to_llm(std::span<const AgentMessage> messages) = 0;
  virtual Task<std::vector<AgentMessage>> steering_messages() { co_return std::vector<AgentMessage>{}; }
  virtual Task<std::vector<AgentMessage>> follow_up_messages() { co_return std::vector<AgentMessage>{}; }
  virtual Task<std::optional<BeforeToolCallResult>> before_tool_call(const BeforeToolCallContext& ctx) {
    (void)ctx;
    co_return std::nullopt;
  }
  virtual Task<std::optional<AfterToolCallResult>> after_tool_call(const AfterToolCallContext& ctx) {
    (void)ctx;
    co_return std::nullopt;
  }
  virtual Task<bool> should_stop_after_turn(const TurnContext& ctx) {
    (void)ctx;
    co_return false;
  }
  virtual Task<std::optional<NextTurn>> prepare_next_turn(const TurnContext& ctx) {
    (void)ctx;
    co_return std::nullopt;
  }
};

// Every default, with the plain conversion (Custom entries dropped).
class DefaultHooks : public LoopHooks {
 public:
  std::vector<types::LlmMessage> convert_to_llm(std::span<const AgentMessage> messages) override {
    return types::to_llm_messages(messages.data(), messages.size());
  }
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Task<void> on_event(const AgentEvent& event) = 0;
};

struct AgentLoopConfig {
  std::optional<retry::RetryPolicy> retry;
  request::RequestOptions request_options;
  std::shared_ptr<provider::Provider> provider;
  std::shared_ptr<LoopHooks> hooks = std::make_shared<DefaultHooks>();
  std::shared_ptr<EventSink> sink;
  bool parallel_tools = false;
};

using EventSender = tavrin_platform::Sender<AgentEvent>;

// Where every event leaves the loop: the sink first (awaited), then the
// channel (waits for room; a dropped receiver discards the event).
class Emitter {
 public:
  Emitter(const EventSender& events, std::shared_ptr<EventSink> sink)
      : events_(events), sink_(std::move(sink)), order_(std::make_shared<tavrin_platform::AsyncMutex>()) {}
  Task<void> send(AgentEvent event) const;

 private:
  const EventSender& events_;
  std::shared_ptr<EventSink> sink_;
  std::shared_ptr<tavrin_platform::AsyncMutex> order_;
};

enum class LoopError : std::uint8_t { NoMessages, LastIsAssistant };
std::string_view to_string(LoopError e);

// One run of the agent over `context`; the messages the run added, or a
// LoopError before any event when the context cannot be continued.
Task<Result<std::vector<AgentMessage>, LoopError>> run_agent_loop_continue(AgentContext context,
                                                                           const AgentLoopConfig& config,
                                                                           const EventSender& events,
                                                                           CancellationToken cancel);

// ---- tool-call execution ----

struct FinalizedCall {
  std::string tool_call_id;
  std::string tool_name;
  Json args;  // as the model sent them
  tool::ToolResult result;
  bool is_error = false;
};

// A result that carries only `text` (details an empty object).
tool::ToolResult error_result(std::string text);
// Null -> {}, an object, or a string holding an object's JSON text.
Result<Json, std::string> validate_arguments(const Json& arguments);
bool should_terminate(const std::vector<FinalizedCall>& calls);
ToolResultMessage tool_result_message(const FinalizedCall& call);

struct ToolCallsOutcome {
  std::vector<ToolResultMessage> messages;
  std::vector<FinalizedCall> calls;
};

Task<ToolCallsOutcome> execute_tool_calls(const AgentContext& context, const AssistantMessage& reply,
                                          const AgentLoopConfig& config, const Emitter& emitter,
                                          const CancellationToken& cancel);
Task<std::vector<ToolResultMessage>> fail_truncated_tool_calls(const AssistantMessage& reply,
                                                               const Emitter& emitter);

}  // namespace tavrin_agent::agent_loop
