/*
 * Looks up keys in a JSON body; body_string builds on body_value, whose shared null covers both a
 * missing key and a non-object body.
 */
#include "cli/model/body_keys.hpp"

namespace tavrin::requests {

const tavrin_platform::Json& body_value(const tavrin_platform::Json& body, std::string_view key) {
  // Never freed, so this reference stays valid; a found value instead lives inside body and must
  // not outlive it.
  static const tavrin_platform::Json& kNull = *new tavrin_platform::Json(nullptr);
  if (!body.is_object()) return kNull;
  const auto it = body.find(key);
  return it == body.end() ? kNull : *it;
}

std::optional<std::string> body_string(const tavrin_platform::Json& body, std::string_view key) {
  const auto& value = body_value(body, key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace tavrin::requests
