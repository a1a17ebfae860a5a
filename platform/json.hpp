// JSON values and the few ways the program reads and writes them.
// `Json` keeps object keys sorted in ascending byte order (what generic
// bodies, schemas and details need); `OrderedJson` keeps insertion order
// (records with a fixed field order).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavrin_platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

inline constexpr std::size_t kJsonMaxDepth = 128;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Parses a whole document; nesting deeper than `max_depth` fails. Throws
// JsonError with nlohmann's message.
Json parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);
OrderedJson parse_ordered_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Like parse_json but returns a discarded value instead of throwing.
Json try_parse_json(std::string_view text, std::size_t max_depth = kJsonMaxDepth);

// Compact output; invalid UTF-8 in strings becomes U+FFFD, never an error.
std::string to_compact(const Json& j);
std::string to_compact(const OrderedJson& j);

// Indented output (two spaces), same UTF-8 rule.
std::string to_pretty(const Json& j, int indent = 2);
std::string to_pretty(const OrderedJson& j, int indent = 2);

// Compact output with every object's keys in ascending byte order.
std::string to_sorted_compact(const OrderedJson& j);

// Converts between the two key orders (sorting on the way to Json).
Json to_sorted(const OrderedJson& j);
OrderedJson to_ordered(const Json& j);

}  // namespace tavrin_platform
