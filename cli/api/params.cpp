/*
 * Reads request parameters through one lookup that tolerates non-objects, so the handlers get
 * either a usable value or a ready error text and need no type checks of their own.
 */
#include "cli/api/params.hpp"

namespace tavrin::api {

const Json* find_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

tavrin_platform::Result<std::string> string(const Json& params, std::string_view key) {
  if (auto value = opt_string(params, key)) return std::move(*value);
  return tavrin_platform::make_error("missing " + std::string(key));
}

std::optional<std::string> opt_string(const Json& params, std::string_view key) {
  const Json* value = find_param(params, key);
  if (!value || !value->is_string()) return std::nullopt;
  // Borrows the stored string for the emptiness check; the return then copies it, so the result
  // does not depend on `params`.
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  return text;
}

bool has_key(const Json& params, std::string_view key) { return find_param(params, key) != nullptr; }

}  // namespace tavrin::api
