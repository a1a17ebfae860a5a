// Our JSON Schema validator, covering what tool and MCP schemas use: type,
// properties, patternProperties, additionalProperties, required, items,
// prefixItems, additionalItems, enum, const, allOf/anyOf/oneOf/not, numeric, length,
// item and property-count bounds, uniqueItems, pattern (ECMA-262, run on
// RE2), and local $ref into $defs or definitions. Unknown keywords are
// ignored.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace re2 {
class RE2;
}

namespace tavrin_agent::schema {

using Json = tavrin_platform::Json;
using tavrin_platform::Err;
using tavrin_platform::Result;

// The dialect a schema names in "$schema" at its root. Drafts 7, 6 and 4
// read alike here ("$ref" stands alone: its sibling keywords are ignored), and so does a schema that names none (or one not known
// here) with 2020-12: "prefixItems" holds the tuple and "items" the rest,
// and draft 7's array form of "items" (with "additionalItems") is read as
// well, since the two cannot clash.
enum class Dialect { Current, Draft2019, Draft7 };
Dialect dialect_of(const Json& schema);

// The schema for element `index` of an array under `schema`, and which
// keyword gave it.
struct ItemSchema {
  enum class From { None, Prefix, Items, Tuple, Additional };
  const Json* schema = nullptr;
  From from = From::None;
};
ItemSchema item_schema(const Json& schema, std::size_t index, Dialect dialect);

struct Violation {
  std::string instance_path;  // JSON pointer, "" for the root
  // Set when the violation is a missing required property.
  std::optional<std::string> missing_property;
  std::string message;
};

class Validator {
 public:
  // Fails for a schema that is not an object or bool, a keyword of the
  // wrong form or a $ref that does not resolve. A pattern RE2 cannot run is
  // no reason to fail: that one keyword is left unchecked (a property name
  // pattern that cannot run also leaves "additionalProperties" beside it
  // unchecked, since it cannot tell which names the pattern would take)
  // and everything else still applies.
  // `dialect` is for a part of a larger schema, read as its root's
  // dialect; by default the schema's own "$schema" tells.
  static Result<Validator, std::string> build(const Json& schema, std::optional<Dialect> dialect = std::nullopt);

  bool is_valid(const Json& value) const;
  std::vector<Violation> violations(const Json& value) const;

  struct UncheckedPattern {
    std::string pattern;
    std::string reason;
  };
  // The patterns left unchecked, in schema order.
  const std::vector<UncheckedPattern>& unchecked_patterns() const;

  struct Compiled;

 private:
  std::shared_ptr<const Compiled> c_;
};

}  // namespace tavrin_agent::schema
