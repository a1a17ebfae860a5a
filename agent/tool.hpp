// The interface every tool implements, the tool that answers at once, and
// what a tool hands back.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/provider.hpp"
#include "agent/types.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::tool {

using tavrin_platform::CancellationToken;
using tavrin_platform::Result;
using tavrin_platform::Task;

struct ToolResult {
  std::vector<types::ContentPart> content;
  Json details;  // for the application; null when the tool gives none
  // When every result of one reply has it set, the loop makes no further
  // model call for those results.
  bool terminate = false;

  static ToolResult text(std::string t);
  ToolResult with_details(Json d) &&;
  ToolResult with_details(Json d) const&;
  // The Text parts joined with "\n"; images skipped.
  std::string text_content() const;
  friend bool operator==(const ToolResult&, const ToolResult&) = default;
};

struct ToolError {
  std::string message;
  static ToolError from(std::string m) { return ToolError{std::move(m)}; }
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

using ToolOutcome = Result<ToolResult, ToolError>;

enum class ExecutionMode : std::uint8_t { Sequential, Parallel };

// Reports partial output while a tool runs; never blocks, callable from
// any task, copies share one destination.
using OnUpdate = std::function<void(ToolResult)>;

// Tools are shared between tasks and may run several calls at once.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string label() const { return name(); }
  virtual std::string description() const = 0;
  // The JSON Schema of the arguments object.
  virtual Json parameters() const = 0;
  virtual std::optional<ExecutionMode> execution_mode() const { return std::nullopt; }
  // Runs before schema validation.
  virtual Result<Json, ToolError> prepare_arguments(Json args) const { return args; }
  virtual Task<ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                                    OnUpdate on_update) const = 0;
  virtual provider::ToolSpec spec() const { return provider::ToolSpec{name(), description(), parameters()}; }
};

// A tool whose every call runs to its end on the calling task, without
// progress and without watching the cancellation token.
class InstantTool : public Tool {
 public:
  Task<ToolOutcome> execute(std::string call_id, Json args, CancellationToken cancel,
                            OnUpdate on_update) const final;
  virtual ToolOutcome run(const Json& args) const = 0;
};

}  // namespace tavrin_agent::tool
