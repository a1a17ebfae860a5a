/*
 * Reads tool arguments leniently and builds schemas and results. Arguments that are no object, an
 * absent key and a value of the wrong type all come back as nothing or empty, which leaves the
 * decision to the calling tool.
 */
#include "agent/tools/tool_args.hpp"

#include <cmath>
#include <limits>

#include "platform/unicode.hpp"

namespace tavrin_agent::tools {

// The pointer refers into `args`, so it is valid only while that object lives unchanged.
const std::string* string_arg(const tavrin_platform::Json& args, const char* key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::string trimmed_arg(const tavrin_platform::Json& args, const char* key) {
  const auto* s = string_arg(args, key);
  return s ? std::string(tavrin_platform::unicode::trim(*s)) : std::string();
}

std::optional<std::string> given_arg(const tavrin_platform::Json& args, const char* key) {
  auto value = trimmed_arg(args, key);
  if (value.empty()) return std::nullopt;
  return value;
}

std::uint64_t saturating_count(double value) {
  // NaN fails every ordered comparison and needs its own test. The bounds matter because casting
  // an out-of-range double is undefined; 2.9 gives 2.
  if (std::isnan(value) || value <= 0) return 0;
  // 2^64 is exactly representable; anything at or above it saturates.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

std::optional<std::uint64_t> count_arg(const tavrin_platform::Json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  // This must come first: is_number_integer also holds for unsigned values, and one above 2^63 - 1
  // would turn negative as int64 and end up as 0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  return saturating_count(it->get<double>());
}

tavrin_platform::Json string_property(const char* description) {
  return tavrin_platform::Json{{"type", "string"}, {"description", description}};
}

tavrin_platform::Json object_schema(tavrin_platform::Json properties, std::vector<std::string> required) {
  tavrin_platform::Json schema = {
      {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

tool::ToolOutcome summary_result(std::string text, std::string summary) {
  return tool::ToolResult::text(std::move(text)).with_details(tavrin_platform::Json{{"summary", std::move(summary)}});
}

}  // namespace tavrin_agent::tools
