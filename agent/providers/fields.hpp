// Tolerant readers of the JSON that model providers stream: a member of
// the wrong type, or missing, reads as absent instead of failing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tavrin_agent::providers::fields {

using Json = tavrin_platform::Json;

// The member `key` of an object; nullptr for a missing key or a value
// that is not an object.
const Json* member(const Json& j, const char* key);

// The member `key` when it is a string.
const std::string* string_member(const Json& j, const char* key);

// The value at `path` when it is a non-negative whole number (an integral
// floating-point value counts too).
std::optional<std::uint64_t> count(const Json& j, std::initializer_list<const char*> path);

}  // namespace tavrin_agent::providers::fields
