// What the built-in tools of a turn share: reading their arguments,
// building their schemas and results, and running to the end at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/tool.hpp"
#include "platform/json.hpp"

namespace tavrin::turns {

// The string under `key`, or nothing when absent or not a string.
std::optional<std::string> string_arg(const tavrin_platform::Json& args, const char* key);
// The string under `key` trimmed of White_Space; empty when absent or not a string.
std::string trimmed_arg(const tavrin_platform::Json& args, const char* key);
// The string under `key` trimmed, when it says something: none when absent,
// not a string or blank.
std::optional<std::string> given_arg(const tavrin_platform::Json& args, const char* key);

tavrin_platform::Json string_property(const char* description);
// {"type": "object", "properties", "required" (when not empty), "additionalProperties": false}.
tavrin_platform::Json object_schema(tavrin_platform::Json properties, std::vector<std::string> required);

// One text part; details {"summary": summary}.
tavrin_agent::tool::ToolOutcome summary_result(std::string text, std::string summary);

// A tool whose every call runs to its end on the calling task, without
// progress and without watching the cancellation token.
class InstantTool : public tavrin_agent::tool::Tool {
 public:
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string call_id, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken cancel,
                                                                 tavrin_agent::tool::OnUpdate on_update) const final;
  virtual tavrin_agent::tool::ToolOutcome run(const tavrin_platform::Json& args) const = 0;
};

}  // namespace tavrin::turns
