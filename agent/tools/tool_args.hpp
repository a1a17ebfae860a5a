// What tools share for their calls: reading the arguments by key (with the
// lenient number conversion of the file tools), building their schemas, and
// the plain text result with a summary for the application.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent/tool.hpp"
#include "platform/json.hpp"

namespace tavrin_agent::tools {

// The string under `key`, or nothing when it is missing or not a string.
const std::string* string_arg(const tavrin_platform::Json& args, const char* key);
// The string under `key` trimmed of White_Space; empty when absent or not a string.
std::string trimmed_arg(const tavrin_platform::Json& args, const char* key);
// The string under `key` trimmed, when it says something: none when absent,
// not a string or blank.
std::optional<std::string> given_arg(const tavrin_platform::Json& args, const char* key);

// The number under `key` as an unsigned count: the fraction dropped,
// negative values (and NaN) 0, values beyond the range the largest count.
// Nothing when it is missing or not a JSON number.
std::optional<std::uint64_t> count_arg(const tavrin_platform::Json& args, const char* key);

// The same conversion of one double.
std::uint64_t saturating_count(double value);

// {"type": "string", "description": description}.
tavrin_platform::Json string_property(const char* description);
// {"type": "object", "properties", "required" (when not empty), "additionalProperties": false}.
tavrin_platform::Json object_schema(tavrin_platform::Json properties, std::vector<std::string> required);

// One text part; details {"summary": summary}.
tool::ToolOutcome summary_result(std::string text, std::string summary);

}  // namespace tavrin_agent::tools
