// Readers of a local API method's parameters. Parameters that are not a
// JSON object read as an object with no keys.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::api {

using tavrin_platform::Json;

// The value under `key`; none when it is absent or `params` is no object.
const Json* find_param(const Json& params, std::string_view key);

// The string under `key` when it has at least one character; otherwise
// "missing {key}".
tavrin_platform::Result<std::string> string(const Json& params, std::string_view key);

// The string under `key` when it has at least one character; otherwise
// none (an empty string, a number or null read as absent).
std::optional<std::string> opt_string(const Json& params, std::string_view key);

// True when `key` is present at all, whatever its value.
bool has_key(const Json& params, std::string_view key);

}  // namespace tavrin::api
