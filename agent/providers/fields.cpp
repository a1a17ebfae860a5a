/*
 * Reads JSON members through pointers into the caller's document, which must outlive them; count
 * walks its path with member, so a gap at any depth reads as absent.
 */
#include "agent/providers/fields.hpp"

namespace tavrin_agent::providers::fields {

const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::uint64_t> count(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* key : path) {
    cur = member(*cur, key);
    if (!cur) return std::nullopt;
  }
  // Unsigned comes first because is_number_integer holds for it too, and a value above the int64
  // maximum would turn negative below.
  if (cur->is_number_unsigned()) return cur->get<std::uint64_t>();
  if (cur->is_number_integer()) {
    const auto v = cur->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (cur->is_number_float()) {
    const double d = cur->get<double>();
    // The bound lies under 2^64, which keeps the cast defined. 3.0 yields 3; 3.5 casts to 3,
    // differs and is refused.
    if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

}  // namespace tavrin_agent::providers::fields
