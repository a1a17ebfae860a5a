// Reading the arguments of a file tool call by key, with the lenient number
// conversion the tools share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tavrin_agent::tools {

// The string under `key`, or nothing when it is missing or not a string.
const std::string* string_arg(const tavrin_platform::Json& args, const char* key);

// The number under `key` as an unsigned count: the fraction dropped,
// negative values (and NaN) 0, values beyond the range the largest count.
// Nothing when it is missing or not a JSON number.
std::optional<std::uint64_t> count_arg(const tavrin_platform::Json& args, const char* key);

// The same conversion of one double.
std::uint64_t saturating_count(double value);

}  // namespace tavrin_agent::tools
