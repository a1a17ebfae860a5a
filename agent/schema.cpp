/*
 * Repairs the JSON arguments of a tool call and then checks them against the tool's schema.
 * validate_tool_arguments works on a copy: it drops nulls from optional properties that do not
 * take null, converts values towards their declared types, and only then builds a validator and
 * lists the violations. The nulls must go first, because the conversion would turn them into "", 0
 * or false. Both repairs walk value and schema together, down to a fixed depth, and leave alone
 * what they cannot repair, so that the validator reports it. The only state kept between calls is
 * the set of patterns already logged, guarded by a mutex.
 */
#include "agent/schema.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "agent/unicode.hpp"
#include "platform/log.hpp"

namespace tavrin_agent::schema {
namespace {

// Schemas nest (and models' arguments too); coercion stops descending
// beyond this depth instead of recursing without bound.
constexpr std::size_t kMaxCoerceDepth = 128;

// Tools whose unchecked patterns were logged, as "tool\npattern". Every call
// of a tool builds its validator again; one line per pattern and tool is
// enough. Past the bound the set starts over (and logs again).
constexpr std::size_t kMaxLoggedPatterns = 1024;

void log_unchecked_once(std::string_view tool_name, const std::vector<Validator::UncheckedPattern>& unchecked) {
  static std::mutex mu;
  static std::set<std::string> logged;
  for (const auto& u : unchecked) {
    std::string key = std::string(tool_name) + "\n" + u.pattern;
    {
      // The lock covers the set alone and is released before the warning is written. The set is
      // emptied before the insert, so it never holds more than kMaxLoggedPatterns keys.
      std::lock_guard g(mu);
      if (logged.size() >= kMaxLoggedPatterns) logged.clear();
      if (!logged.insert(std::move(key)).second) continue;
    }
    tavrin_platform::log::warn("tavrin_agent::schema", "a pattern of the tool's schema is not checked",
                               {{"tool", std::string(tool_name)}, {"pattern", u.pattern}, {"reason", u.reason}});
  }
}

// One value can have two types: 5 is both "integer" and "number", while 5.0 is only "number". An
// unknown type name matches nothing.
bool value_has_type(const Json& v, const std::string& t) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_boolean();
  if (t == "integer") return v.is_number_integer();  // held as an integer, not 1.0
  if (t == "number") return v.is_number();
  if (t == "string") return v.is_string();
  if (t == "array") return v.is_array();
  if (t == "object") return v.is_object();
  return false;
}

// The validators of the union members one coercion meets, each built on
// its first check: an array of thousands of values tests the same member
// for each of them, and building compiles every pattern of the member.
// Keyed by the member's place in the schema, which outlives the coercion.
class MemberValidators {
 public:
  bool valid(const Json& value, const Json& member, Dialect dialect) {
    // The empty entry goes in before the build, so a member that fails to build is remembered as
    // such and not tried again for the next value.
    auto [it, fresh] = built_.try_emplace(&member);
    if (fresh) {
      if (auto v = Validator::build(member, dialect)) it->second = std::move(v).value();
    }
    return it->second && it->second->is_valid(value);
  }

 private:
  // None for a member that does not build: it counts as not valid.
  std::map<const Json*, std::optional<Validator>> built_;
};

// Only tests the value and changes nothing; the conversion happens in coerce_union_step.
bool coerce_union(const Json& value, const Json& member, Dialect dialect, MemberValidators& members) {
  return members.valid(value, member, dialect);
}

// Reads a whole trimmed text as a signed 64-bit integer: one optional sign, then digits only. "
// +42 " gives 42, while "4.0", "1e3", "-" and "" give none.
std::optional<Json> parse_integer(std::string_view s) {
  std::string_view t = unicode::trim(s);
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '+' || t[0] == '-') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  for (char c : t)
    if (c < '0' || c > '9') return std::nullopt;
  // Accumulate as unsigned, then range-check against int64.
  std::uint64_t mag = 0;
  // Digits beyond the unsigned 64-bit range make from_chars report an error, so the range checks
  // below see only a true magnitude.
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), mag);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  constexpr std::uint64_t kMaxPos = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!neg && mag > kMaxPos) return std::nullopt;
  // The negative side reaches one further than the positive: "-9223372036854775808" is accepted,
  // the same digits without the sign are not.
  if (neg && mag > kMaxPos + 1) return std::nullopt;
  // The magnitude 2^63 has no positive int64 to negate, so the minimum is named directly.
  const std::int64_t v = neg ? (mag == kMaxPos + 1 ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(mag))
                             : static_cast<std::int64_t>(mag);
  return Json(v);
}

// The result is held as floating point even for whole numbers: "5" becomes 5.0. Text left over
// after the number, as in "5 px", gives none, and so does a value out of range, such as "1e999".
std::optional<Json> parse_number(std::string_view s) {
  std::string t(unicode::trim(s));
  if (t.empty()) return std::nullopt;
  // Like a general floating-point reader: an optional sign, digits with
  // an optional point and exponent, or inf/nan words (rejected below as
  // not finite).
  std::string_view body = t;
  // from_chars takes a leading minus but not a plus, so the plus is removed here. A lone "+"
  // leaves an empty text, which from_chars refuses.
  if (body[0] == '+') body.remove_prefix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || p != body.data() + body.size() || !std::isfinite(d)) return std::nullopt;
  if (!body.empty() && body[0] == '+') return std::nullopt;  // "++1"
  return Json(d);
}

// The table of permitted conversions; none means there is no rule, and the caller keeps the value.
// No rule takes a value that already has the target type, and none leads to "array" or "object". A
// fraction is never rounded: 5.0 stays as it is for "integer".
std::optional<Json> convert(const Json& v, const std::string& target) {
  if (target == "string") {
    if (v.is_null()) return Json("");
    if (v.is_boolean()) return Json(v.get<bool>() ? "true" : "false");
    if (v.is_number()) return Json(tavrin_platform::to_compact(v));
  } else if (target == "number") {
    if (v.is_null()) return Json(0);
    if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
    if (v.is_string()) return parse_number(v.get_ref<const std::string&>());
  } else if (target == "integer") {
    if (v.is_null()) return Json(0);
    if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
    if (v.is_string()) return parse_integer(v.get_ref<const std::string&>());
  } else if (target == "boolean") {
    if (v.is_null()) return Json(false);
    // Only 0 and 1 held as integers count as booleans; 2 and 1.0 have no rule. The words must
    // match exactly, so "True" is not converted either.
    if (v.is_number_integer() && v == Json(0)) return Json(false);
    if (v.is_number_integer() && v == Json(1)) return Json(true);
    if (v.is_string() && v.get_ref<const std::string&>() == "true") return Json(true);
    if (v.is_string() && v.get_ref<const std::string&>() == "false") return Json(false);
  } else if (target == "null") {
    if ((v.is_string() && v.get_ref<const std::string&>().empty()) || (v.is_number_integer() && v == Json(0)) ||
        (v.is_boolean() && !v.get<bool>()))
      return Json(nullptr);
  }
  return std::nullopt;
}

// Structural equality that also tells 5 from 5.0 (a conversion to a
// floating-point number is a change).
bool same(const Json& a, const Json& b) { return a.type() == b.type() && a == b; }

// What one coercion hands down its recursion. The validator cache lives no longer than the call,
// so its keys, which are addresses inside the caller's schema, stay valid.
struct Coercion {
  Dialect dialect;
  MemberValidators members;
};

// Declared ahead because coerce_at and coerce_union_step call each other.
Json coerce_at(Json value, const Json& schema, std::size_t depth, Coercion& c);

Json coerce_union_step(Json value, const Json& members, std::size_t depth, Coercion& c) {
  if (!members.is_array()) return value;
  // A value that some member accepts unchanged is kept, whatever the order of the members: "5"
  // under integer or string stays text.
  for (const auto& m : members)
    if (coerce_union(value, m, c.dialect, c.members)) return value;
  // Otherwise the first member whose converted value also validates wins: "5" under boolean or
  // integer becomes 5. Each member starts from a copy of the original value, so a failed attempt
  // leaves no trace in the next.
  for (const auto& m : members) {
    Json candidate = coerce_at(value, m, depth + 1, c);
    if (coerce_union(candidate, m, c.dialect, c.members)) return candidate;
  }
  return value;
}

// Applies the combined schemas first, then the schema's own type, then the children, so that
// properties and items are matched against the converted value. In "allOf" each member receives
// the result of the one before.
Json coerce_at(Json value, const Json& schema, std::size_t depth, Coercion& c) {
  if (depth > kMaxCoerceDepth || !schema.is_object()) return value;
  if (auto all = schema.find("allOf"); all != schema.end() && all->is_array())
    for (const auto& m : *all) value = coerce_at(std::move(value), m, depth + 1, c);
  if (auto any = schema.find("anyOf"); any != schema.end())
    value = coerce_union_step(std::move(value), *any, depth, c);
  if (auto one = schema.find("oneOf"); one != schema.end())
    value = coerce_union_step(std::move(value), *one, depth, c);

  const auto types = schema_types(schema);
  // A schema without a type of its own stops here: its properties and items are not visited.
  if (types.empty()) return value;
  bool already = false;
  // Among several types, a value that fits one of them is not converted. A single type needs no
  // such test, since convert has no rule for a value already of that type.
  if (types.size() > 1)
    for (const auto& t : types) already = already || value_has_type(value, t);
  if (!already) {
    for (const auto& t : types) {
      // The first type in the schema's order with a conversion wins: null under integer or string
      // becomes 0, not "". Inside this statement c is the converted value and hides the Coercion
      // parameter.
      if (auto c = convert(value, t); c && !same(*c, value)) {
        value = std::move(*c);
        break;
      }
    }
  }
  auto has = [&](const char* t) { return std::find(types.begin(), types.end(), t) != types.end(); };
  if (has("object") && value.is_object()) {
    const auto props = schema.find("properties");
    const auto extra = schema.find("additionalProperties");
    // Members are replaced in place, with no key added or removed, so the iterator stays valid.
    for (auto m = value.begin(); m != value.end(); ++m) {
      if (props != schema.end() && props->is_object()) {
        if (auto p = props->find(m.key()); p != props->end()) {
          *m = coerce_at(std::move(*m), *p, depth + 1, c);
          continue;
        }
      }
      // Reached only for keys that "properties" does not name; the boolean form of
      // "additionalProperties" has no schema to apply.
      if (extra != schema.end() && extra->is_object()) *m = coerce_at(std::move(*m), *extra, depth + 1, c);
    }
  }
  if (has("array") && value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      // Elements past an array "items" stay as they are.
      const auto item = item_schema(schema, i, c.dialect);
      if (item.schema && item.from != ItemSchema::From::Additional)
        value[i] = coerce_at(std::move(value[i]), *item.schema, depth + 1, c);
    }
  }
  return value;
}

// Tells whether a null may stay in an optional property. "null" among the types or one accepting
// union member is enough.
bool accepts_null_at(const Json& schema, std::size_t depth) {
  if (depth > kMaxCoerceDepth) return false;
  const auto types = schema_types(schema);
  if (std::find(types.begin(), types.end(), "null") != types.end()) return true;
  for (const char* k : {"anyOf", "oneOf"}) {
    if (auto it = schema.find(k); it != schema.end() && it->is_array())
      for (const auto& m : *it)
        if (accepts_null_at(m, depth + 1)) return true;
  }
  if (!schema.is_object()) return true;
  // With neither a type nor a union, nothing looked at here rules null out, so the null stays and
  // the validator decides.
  return !schema.contains("type") && !schema.contains("anyOf") && !schema.contains("oneOf");
}

// Removes nulls in place, following only "properties" and the one schema of "items"; the members
// of unions are not entered.
void normalize_at(Json& value, const Json& schema, std::size_t depth, Dialect dialect) {
  if (depth > kMaxCoerceDepth || !schema.is_object()) return;
  if (value.is_array()) {
    // Only the one schema of "items", for the elements it covers.
    for (std::size_t i = 0; i < value.size(); ++i) {
      const auto item = item_schema(schema, i, dialect);
      if (item.from == ItemSchema::From::Items && item.schema->is_object())
        normalize_at(value[i], *item.schema, depth + 1, dialect);
    }
    return;
  }
  if (!value.is_object()) return;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return;
  std::vector<std::string> required;
  if (auto r = schema.find("required"); r != schema.end() && r->is_array())
    for (const auto& n : *r)
      if (n.is_string()) required.push_back(n.get<std::string>());
  // The loop runs over the schema's properties, not the value's members, so erasing from the value
  // does not disturb it.
  for (auto p = props->begin(); p != props->end(); ++p) {
    auto member = value.find(p.key());
    if (member == value.end()) continue;
    const bool is_required = std::find(required.begin(), required.end(), p.key()) != required.end();
    // An optional integer "limit" given as null is erased. If it is required it stays, and coerce
    // later makes it 0.
    if (member->is_null() && !is_required && !accepts_null_at(*p, depth + 1)) {
      value.erase(member);
    } else {
      normalize_at(*member, *p, depth + 1, dialect);
    }
  }
}

}  // namespace

// Gives the "type" entry as a list, whether it is written as one name or as an array. Entries that
// are not text are skipped, and an empty list means no type was stated.
std::vector<std::string> schema_types(const Json& schema) {
  std::vector<std::string> out;
  if (!schema.is_object()) return out;
  auto t = schema.find("type");
  if (t == schema.end()) return out;
  if (t->is_string()) {
    out.push_back(t->get<std::string>());
  } else if (t->is_array()) {
    for (const auto& e : *t)
      if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool accepts_null(const Json& schema) { return accepts_null_at(schema, 0); }

// The dialect is taken once from the root schema and holds for every nested one.
void normalize_optional_nulls(Json& value, const Json& schema) { normalize_at(value, schema, 0, dialect_of(schema)); }

Json coerce(Json value, const Json& schema) {
  Coercion c{dialect_of(schema), {}};
  return coerce_at(std::move(value), schema, 0, c);
}

// Turns "/items/0" into "items.0", and with the missing property "name" into "items.0.name". The
// segments are views into the violation and are copied only when joined.
std::string error_path(const Violation& v) {
  std::vector<std::string_view> segs;
  std::string_view p = v.instance_path;
  while (!p.empty()) {
    const std::size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    if (!seg.empty()) segs.push_back(seg);
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (v.missing_property) segs.push_back(*v.missing_property);
  if (segs.empty()) return "root";
  std::string out;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    if (i) out.push_back('.');
    out += segs[i];
  }
  return out;
}

Result<Json, std::string> validate_tool_arguments(std::string_view tool_name, const Json& schema, const Json& args) {
  // The repairs work on this copy, so the error message can show the arguments as they were
  // received.
  Json value = args;
  normalize_optional_nulls(value, schema);
  value = coerce(std::move(value), schema);
  auto validator = Validator::build(schema);
  // A schema that cannot be built does not block the tool: the repaired arguments are returned
  // without a check.
  if (!validator) return value;
  if (!validator->unchecked_patterns().empty()) log_unchecked_once(tool_name, validator->unchecked_patterns());
  const auto violations = validator->violations(value);
  if (violations.empty()) return value;
  std::string msg = "Validation failed for tool \"" + std::string(tool_name) + "\":\n";
  for (std::size_t i = 0; i < violations.size(); ++i) {
    if (i) msg.push_back('\n');
    msg += "  - " + error_path(violations[i]) + ": " + violations[i].message;
  }
  msg += "\n\nReceived arguments:\n" + tavrin_platform::to_pretty(args, 2);
  return Err(std::move(msg));
}

}  // namespace tavrin_agent::schema
