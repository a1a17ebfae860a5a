// Our JSON Schema validator, covering what tool and MCP schemas use: type,
// properties, patternProperties, additionalProperties, required, items,
// additionalItems, enum, const, allOf/anyOf/oneOf/not, numeric, length,
// item and property-count bounds, uniqueItems, pattern (RE2), and local
// $ref into $defs or definitions. Unknown keywords are ignored.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/result.hpp"
#include "platform/json.hpp"

namespace re2 {
class RE2;
}

namespace tavrin_agent::schema {

using Json = tavrin_platform::Json;

struct Violation {
  std::string instance_path;  // JSON pointer, "" for the root
  // Set when the violation is a missing required property.
  std::optional<std::string> missing_property;
  std::string message;
};

class Validator {
 public:
  // Fails for a schema that is not an object or bool, a keyword of the
  // wrong form, a pattern that does not compile or a $ref that does not
  // resolve.
  static Result<Validator> build(const Json& schema);

  bool is_valid(const Json& value) const;
  std::vector<Violation> violations(const Json& value) const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> c_;
};

}  // namespace tavrin_agent::schema
