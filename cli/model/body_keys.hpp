// Reading the keys of a request's body as the verbs read them: a missing
// key, or a body that is no object, reads as null, and a key counts as a
// string only when its value is a JSON string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tavrin::requests {

const tavrin_platform::Json& body_value(const tavrin_platform::Json& body, std::string_view key);
std::optional<std::string> body_string(const tavrin_platform::Json& body, std::string_view key);

}  // namespace tavrin::requests
