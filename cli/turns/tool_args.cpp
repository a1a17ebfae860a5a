/*
 * Reads string arguments out of a tool call's JSON and builds the schemas and results that tools
 * hand back. The readers stack: string_arg filters by type, trimmed_arg flattens a miss to an
 * empty string, and given_arg turns empty back into none, so its callers cannot tell a missing key
 * from a wrong type or a blank value. InstantTool::execute adapts the coroutine interface to the
 * plain virtual run.
 */
#include "cli/turns/tool_args.hpp"

#include "platform/unicode.hpp"

namespace tavrin::turns {

using tavrin_platform::Json;

std::optional<std::string> string_arg(const Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string trimmed_arg(const Json& args, const char* key) {
  const auto s = string_arg(args, key);
  return s ? std::string(tavrin_platform::unicode::trim(*s)) : std::string();
}

std::optional<std::string> given_arg(const Json& args, const char* key) {
  auto value = trimmed_arg(args, key);
  if (value.empty()) return std::nullopt;
  return value;
}

Json string_property(const char* description) { return Json{{"type", "string"}, {"description", description}}; }

Json object_schema(Json properties, std::vector<std::string> required) {
  Json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

tavrin_agent::tool::ToolOutcome summary_result(std::string text, std::string summary) {
  return tavrin_agent::tool::ToolResult::text(std::move(text)).with_details(Json{{"summary", std::move(summary)}});
}

tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> InstantTool::execute(std::string, Json args,
                                                                            tavrin_platform::CancellationToken,
                                                                            tavrin_agent::tool::OnUpdate) const {
  // `args` lives in the coroutine frame, so the reference given to run stays valid for the whole
  // call.
  co_return run(args);
}

}  // namespace tavrin::turns
