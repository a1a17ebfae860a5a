// A tool's JSON Schema and a call's arguments, as a model or an MCP server
// may send them: the schema on the first line, the arguments after it.
// Building never fails for a schema it cannot apply, a valid value has no
// violations, and arguments that pass validation pass the validator.
#include "agent/json_schema.hpp"
#include "agent/schema.hpp"
#include "fuzz_support.hpp"

namespace schema = tavrin_agent::schema;
using tavrin_platform::Json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto [schema_text, value_text] = tavrin_fuzz::first_line_and_rest(tavrin_fuzz::text_of(data, size));
  const Json s = tavrin_platform::try_parse_json(schema_text);
  const Json value = tavrin_platform::try_parse_json(value_text);
  if (s.is_discarded() || value.is_discarded()) return 0;

  (void)schema::schema_types(s);
  (void)schema::accepts_null(s);
  Json normalized = value;
  schema::normalize_optional_nulls(normalized, s);
  (void)schema::coerce(value, s);

  auto validator = schema::Validator::build(s);
  if (validator) {
    const auto violations = validator->violations(value);
    tavrin_fuzz::require(validator->is_valid(value) == violations.empty(), "valid exactly when nothing is violated");
    for (const auto& v : violations) (void)schema::error_path(v);
  }
  auto checked = schema::validate_tool_arguments("fuzz", s, value);
  if (checked && validator)
    tavrin_fuzz::require(validator->is_valid(*checked), "accepted arguments pass the validator");
  return 0;
}
