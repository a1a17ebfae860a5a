// Checking a tool call's arguments against the tool's schema, after
// repairing what models commonly get almost right (numbers as text, "true"
// for a boolean, null for an optional field they mean to leave out).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/json_schema.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin_agent::schema {

using tavrin_platform::Err;
using tavrin_platform::Result;

// The arguments to run with (coerced), or the message listing every
// violation and showing the arguments as received.
Result<Json, std::string> validate_tool_arguments(std::string_view tool_name, const Json& schema, const Json& args);

Json coerce(Json value, const Json& schema);
void normalize_optional_nulls(Json& value, const Json& schema);
bool accepts_null(const Json& schema);
std::vector<std::string> schema_types(const Json& schema);
// The violation's place as "a.b.0" (a missing property appended), "root"
// for the instance itself.
std::string error_path(const Violation& v);

}  // namespace tavrin_agent::schema
