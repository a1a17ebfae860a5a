/*
 * Checks JSON values against a JSON Schema in two stages. Validator::build copies the schema and
 * runs compile over it, which refuses malformed keywords, compiles patterns and resolves
 * references into tables keyed by node address. A Walker then applies the schema to a value
 * recursively, either stopping at the first violation or collecting a list of them. The walker
 * relies on compile for the form of keywords, so it must run on a compiled schema, and the
 * addresses hold just as long as that schema copy stays in place.
 */
#include "agent/json_schema.hpp"

#include <re2/re2.h>

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "agent/ecma_pattern.hpp"
#include "agent/unicode.hpp"

namespace tavrin_agent::schema {

namespace {
// Nesting of schemas walked at build time, and of schema applications
// (through $ref too) at validation time.
constexpr std::size_t kMaxSchemaDepth = 128;
// Also bounds walks started by check(), because they take over the depth of the walker that starts
// them.
constexpr std::size_t kMaxApplyDepth = 256;
// Counted in bytes of the compact JSON text, not in characters.
constexpr std::size_t kShownValueChars = 200;
}  // namespace

// The maps below are keyed by addresses inside `root`, so `root` must be neither changed nor
// replaced once compile has run. A copy of this struct would hold pointers into the old one.
struct Validator::Compiled {
  Json root;
  Dialect dialect = Dialect::Current;
  std::map<const Json*, std::unique_ptr<re2::RE2>> patterns;  // by the string node holding the pattern
  std::map<const Json*, const Json*> refs;                   // $ref node -> target schema
  std::vector<Validator::UncheckedPattern> unchecked;
  // "patternProperties" nodes with a key that could not be compiled.
  std::set<const Json*> partial_pattern_properties;
};

namespace {

using Compiled = Validator::Compiled;

std::string show(const Json& v) {
  std::string s = tavrin_platform::to_compact(v);
  if (s.size() > kShownValueChars) {
    // Moves back over UTF-8 continuation bytes so that no character is split. If a three-byte
    // character starts at byte 198, bytes 200 and 199 are continuations, the cut ends at 198 and
    // the character is dropped whole.
    std::size_t cut = kShownValueChars;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    s = s.substr(0, cut) + "…";
  }
  return s;
}

// Writes a key as one JSON Pointer segment: a/b~c becomes a~1b~0c, so a slash in a key cannot be
// taken for a separator.
std::string pointer_escape(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~')
      out += "~0";
    else if (c == '/')
      out += "~1";
    else
      out.push_back(c);
  }
  return out;
}

// Decodes in a single pass, which matters for ~01: the ~0 becomes ~ and the 1 is copied, giving
// ~1. Two replacement passes could turn that into a slash.
std::string pointer_unescape(std::string_view seg) {
  std::string out;
  for (std::size_t i = 0; i < seg.size(); ++i) {
    if (seg[i] == '~' && i + 1 < seg.size() && (seg[i + 1] == '0' || seg[i + 1] == '1')) {
      out.push_back(seg[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(seg[i]);
    }
  }
  return out;
}

// Percent-decoding of a URI fragment.
std::string percent_decode(std::string_view s) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Needs two hex digits after the sign, as in %7E, which gives 7 * 16 + 14 = 126, a tilde.
    // Anything else is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Follows a fragment such as #/$defs/a from the root and returns a pointer into `root`, which the
// caller does not own. Null means that the reference leads outside this schema, names an anchor
// instead of a path, or meets a missing key or index.
const Json* resolve_ref(const Json& root, std::string_view ref) {
  if (ref.empty() || ref[0] != '#') return nullptr;  // only references inside this schema
  // Percent-decoding comes before the split at slashes, and the ~ escapes are undone per segment
  // afterwards, so ~1 can still stand for a slash inside a key.
  std::string frag = percent_decode(ref.substr(1));
  if (frag.empty()) return &root;
  if (frag[0] != '/') return nullptr;
  const Json* cur = &root;
  std::size_t pos = 1;
  for (;;) {
    const std::size_t slash = frag.find('/', pos);
    // For the last segment `slash` is npos; the count is then huge and substr limits it to the
    // rest of the text.
    const std::string seg = pointer_unescape(std::string_view(frag).substr(pos, slash - pos));
    if (cur->is_object()) {
      auto it = cur->find(seg);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else if (cur->is_array()) {
      // At most nine digits are accepted, so stoul cannot overflow and throw.
      if (seg.empty() || seg.size() > 9 || seg.find_first_not_of("0123456789") != std::string::npos) return nullptr;
      const std::size_t idx = std::stoul(seg);
      if (idx >= cur->size()) return nullptr;
      cur = &(*cur)[idx];
    } else {
      return nullptr;
    }
    if (slash == std::string::npos) break;
    pos = slash + 1;
  }
  return cur;
}

bool is_type_name(const std::string& t) {
  return t == "null" || t == "boolean" || t == "integer" || t == "number" || t == "string" || t == "array" ||
         t == "object";
}

// Compiles the pattern held by `node`, or lists it as unchecked; true when
// it compiled.
bool compile_pattern(Compiled& c, const Json* node, const std::string& pattern) {
  auto text = ecma_to_re2(pattern);
  if (!text) {
    // A pattern that cannot be used does not fail the build; it is listed with its reason and the
    // walker skips it.
    c.unchecked.push_back({pattern, text.error()});
    return false;
  }
  RE2::Options o;
  // Keeps RE2 from logging a bad pattern, since the failure is reported through `unchecked`.
  o.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(*text, o);
  if (!re->ok()) {
    c.unchecked.push_back({pattern, re->error()});
    return false;
  }
  // The key is the address of the schema node, and the walker finds the expression again through
  // the same node.
  c.patterns[node] = std::move(re);
  return true;
}

// Checks the form of the keywords we apply, compiles patterns and resolves
// references. Returns an error text for a schema we cannot apply.
std::optional<std::string> compile(Compiled& c, const Json& s, std::size_t depth) {
  if (depth > kMaxSchemaDepth) return "schema is nested too deeply";
  if (s.is_boolean()) return std::nullopt;
  if (!s.is_object()) return "a schema must be an object or a boolean";
  auto sub = [&](const Json& x) { return compile(c, x, depth + 1); };
  auto ref = [&]() -> std::optional<std::string> {
    auto it = s.find("$ref");
    if (it == s.end()) return std::nullopt;
    if (!it->is_string()) return "$ref must be a string";
    const Json* target = resolve_ref(c.root, it->get<std::string>());
    if (!target) return "unresolvable $ref " + it->get<std::string>();
    // The target is only recorded, not compiled from here, so a schema that refers to itself does
    // not send this walk round in circles.
    c.refs[&*it] = target;
    return std::nullopt;
  };
  if (c.dialect == Dialect::Draft7 && s.contains("$ref")) {
    // Nothing beside the reference applies; the definitions there may
    // still be what references point to.
    for (const char* k : {"$defs", "definitions"}) {
      if (auto it = s.find(k); it != s.end() && it->is_object())
        for (const auto& m : *it)
          if (auto e = sub(m)) return e;
    }
    return ref();
  }
  if (auto it = s.find("type"); it != s.end()) {
    if (it->is_string()) {
      if (!is_type_name(it->get<std::string>())) return "unknown type " + it->get<std::string>();
    } else if (it->is_array()) {
      for (const auto& t : *it)
        if (!t.is_string() || !is_type_name(t.get<std::string>())) return "invalid type list";
    } else {
      return "invalid type";
    }
  }
  for (const char* k : {"properties", "patternProperties", "$defs", "definitions"}) {
    if (auto it = s.find(k); it != s.end()) {
      if (!it->is_object()) return fmt::format("{} must be an object", k);
      for (auto m = it->begin(); m != it->end(); ++m) {
        if (std::string_view(k) == "patternProperties" && !compile_pattern(c, &*m, m.key()))
          c.partial_pattern_properties.insert(&*it);
        // The subschema is compiled even when its key pattern was not, so a malformed one is still
        // refused.
        if (auto e = sub(*m)) return e;
      }
    }
  }
  for (const char* k : {"additionalProperties", "additionalItems", "not"}) {
    if (auto it = s.find(k); it != s.end())
      if (auto e = sub(*it)) return e;
  }
  if (auto it = s.find("items"); it != s.end()) {
    if (it->is_array()) {
      for (const auto& m : *it)
        if (auto e = sub(m)) return e;
    } else if (auto e = sub(*it)) {
      return e;
    }
  }
  // Under the other dialects this keyword is ignored, even when it is malformed.
  if (auto it = s.find("prefixItems"); it != s.end() && c.dialect == Dialect::Current) {
    if (!it->is_array()) return "prefixItems must be an array";
    for (const auto& m : *it)
      if (auto e = sub(m)) return e;
  }
  for (const char* k : {"allOf", "anyOf", "oneOf"}) {
    if (auto it = s.find(k); it != s.end()) {
      if (!it->is_array() || it->empty()) return fmt::format("{} must be a non-empty array", k);
      for (const auto& m : *it)
        if (auto e = sub(m)) return e;
    }
  }
  if (auto it = s.find("required"); it != s.end()) {
    if (!it->is_array()) return "required must be an array";
    for (const auto& r : *it)
      if (!r.is_string()) return "required must hold strings";
  }
  if (auto it = s.find("enum"); it != s.end() && !it->is_array()) return "enum must be an array";
  for (const char* k : {"minimum", "maximum", "multipleOf"}) {
    if (auto it = s.find(k); it != s.end() && !it->is_number()) return fmt::format("{} must be a number", k);
  }
  // Must follow the loop above, which has made sure that the value is a number. Zero is refused
  // here, which keeps the walker's division from having a zero divisor.
  if (auto it = s.find("multipleOf"); it != s.end() && !(it->get<double>() > 0)) return "multipleOf must be positive";
  for (const char* k : {"exclusiveMinimum", "exclusiveMaximum"}) {
    // A boolean is accepted too: it is the older form, which makes `minimum` or `maximum` itself
    // exclusive.
    if (auto it = s.find(k); it != s.end() && !it->is_number() && !it->is_boolean())
      return fmt::format("{} must be a number", k);
  }
  for (const char* k : {"minLength", "maxLength", "minItems", "maxItems", "minProperties", "maxProperties"}) {
    if (auto it = s.find(k); it != s.end()) {
      // A float with no fraction counts as whole: 3.0 is accepted, 2.5 and -1 are refused.
      const bool whole = it->is_number_unsigned() || (it->is_number_integer() && it->get<std::int64_t>() >= 0) ||
                         (it->is_number_float() && it->get<double>() >= 0 && std::floor(it->get<double>()) == it->get<double>());
      if (!whole) return fmt::format("{} must be a non-negative integer", k);
    }
  }
  if (auto it = s.find("pattern"); it != s.end()) {
    if (!it->is_string()) return "pattern must be a string";
    compile_pattern(c, &*it, it->get<std::string>());
  }
  return ref();
}

// Goes by the value and not by its notation, so 3.0 is an integer and 3.5 is not.
bool is_integer_value(const Json& v) {
  if (v.is_number_integer()) return true;  // also unsigned
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return std::isfinite(d) && std::floor(d) == d;
  }
  return false;
}

bool has_type(const Json& v, const std::string& t) {
  if (t == "null") return v.is_null();
  if (t == "boolean") return v.is_boolean();
  if (t == "integer") return is_integer_value(v);
  if (t == "number") return v.is_number();
  if (t == "string") return v.is_string();
  if (t == "array") return v.is_array();
  if (t == "object") return v.is_object();
  return false;
}

// Expects a limit whose form compile has accepted. Floats from 1.8e19 up become the largest count,
// because a cast from a double at or above 2^64 (about 1.845e19) would be undefined.
std::uint64_t as_count(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, j.get<std::int64_t>()));
  const double d = j.get<double>();
  return d >= 1.8e19 ? UINT64_MAX : static_cast<std::uint64_t>(d);
}

std::string number_text(const Json& j) { return tavrin_platform::to_compact(j); }

// Whether a schema node holds for a value node, remembered for one
// validation. Alternatives (allOf, anyOf, oneOf, not) that reach a recursive
// $ref would otherwise walk the same value again in every branch, which
// takes time exponential in the nesting of the value. An outcome depends on
// the schema and value nodes, the depth (the recursion limit) and the
// references already being followed for that same value node (which count
// as passed), so all four make the key.
struct OutcomeKey {
  // Both nodes are compared by address and not by content, so equal values in different places
  // have separate entries.
  const Json* schema;
  const Json* value;
  std::size_t depth;
  std::vector<const Json*> active_refs;
  auto operator<=>(const OutcomeKey&) const = default;
};
using Outcomes = std::map<OutcomeKey, bool>;

// A violation list this long is not read by anyone; past it the walk stops
// collecting (duplicated alternatives could make the list itself grow
// exponentially).
constexpr std::size_t kMaxViolations = 1000;

// Works in two modes. Without an output list it stops at the first violation and remembers
// outcomes; with one it goes on past violations and uses silent walkers to find the parts worth
// entering.
class Walker {
 public:
  Walker(const Compiled& c, std::vector<Violation>* out, Outcomes& outcomes)
      : c_(c), out_(out), outcomes_(outcomes) {}

  // Applies schema `s` to `v`; false when `v` is invalid. With no output
  // list the walk stops at the first violation.
  bool apply(const Json& s, const Json& v, std::string& path) {
    if (depth_ >= kMaxApplyDepth) return report(path, "schema recursion is too deep");
    if (!collecting()) {
      // The key is built before the depth rises, so a lookup and the later insert describe the
      // same state.
      OutcomeKey key{&s, &v, depth_, active_refs_for(v)};
      if (auto it = outcomes_.find(key); it != outcomes_.end()) return it->second;
      ++depth_;
      const bool ok = apply_inner(s, v, path);
      --depth_;
      outcomes_.emplace(std::move(key), ok);
      return ok;
    }
    // A collecting walk lists violations only where there are some; the
    // (remembered) check tells where, so valid parts are not walked again.
    if (check(s, v)) return true;
    // The value is already known to be invalid here, so false is right even though nothing more is
    // listed. The limit is tested on entry, so the list can end somewhat longer than it.
    if (out_->size() >= kMaxViolations) return false;
    ++depth_;
    bool ok = apply_inner(s, v, path);
    --depth_;
    return ok;
  }

 private:
  // References being followed for other values cannot end a loop on this one; leaving them out
  // lets more lookups find a remembered outcome.
  std::vector<const Json*> active_refs_for(const Json& v) const {
    std::vector<const Json*> out;
    for (const auto& [target, value] : active_refs_)
      if (value == &v) out.push_back(target);
    return out;
  }

  // Returns false in every case, so callers can report and fail in one statement. In a silent walk
  // the message is dropped.
  bool report(const std::string& path, std::string message, std::optional<std::string> missing = std::nullopt) {
    if (out_) out_->push_back(Violation{path, std::move(missing), std::move(message)});
    return false;
  }
  bool collecting() const { return out_ != nullptr; }

  // Whether `v` is valid under `s`, without reporting.
  bool check(const Json& s, const Json& v) {
    // The silent walker continues from this one's depth and active references, because a fresh
    // start would lose the recursion limit and the loop guard. The outcomes are shared, so its
    // work is not repeated.
    Walker w(c_, nullptr, outcomes_);
    w.depth_ = depth_;
    w.active_refs_ = active_refs_;
    std::string p;
    return w.apply(s, v, p);
  }

// Expects `ok` and `path` in the enclosing function and may return from it. A silent walk leaves
// at once, while a collecting walk carries on with the next keyword. The do-while form makes it
// one statement, so it can follow an if without braces.
#define TAVRIN_FAIL(...)            \
  do {                              \
    ok = false;                     \
    report(path, __VA_ARGS__);      \
    if (!collecting()) return false; \
  } while (0)

  // Applies the keywords one after another, and those meant for one kind of value are skipped for
  // others: {"minLength": 2} holds for the number 5. `path` is lengthened for children and
  // restored before this returns.
  bool apply_inner(const Json& s, const Json& v, std::string& path) {
    if (s.is_boolean()) {
      if (s.get<bool>()) return true;
      return report(path, fmt::format("False schema does not allow {}", show(v)));
    }
    if (!s.is_object()) return true;
    bool ok = true;

    if (auto it = s.find("$ref"); it != s.end()) {
      auto r = c_.refs.find(&*it);
      if (r != c_.refs.end()) {
        // A reference that comes back to itself for the same value adds
        // nothing; stop there instead of looping.
        auto key = std::make_pair(r->second, &v);
        if (!active_refs_.count(key)) {
          active_refs_.insert(key);
          const bool good = apply(*r->second, v, path);
          // Taken out again so that a later branch with the same target and value is really
          // checked instead of being counted as passed.
          active_refs_.erase(key);
          if (!good) {
            ok = false;
            if (!collecting()) return false;
          }
        }
      }
      // In this dialect a reference replaces its siblings, so the keywords beside it are not
      // looked at.
      if (c_.dialect == Dialect::Draft7) return ok;
    }

    if (auto it = s.find("type"); it != s.end()) {
      std::vector<std::string> types;
      if (it->is_string())
        types.push_back(it->get<std::string>());
      else
        for (const auto& t : *it) types.push_back(t.get<std::string>());
      bool any = false;
      // One matching name is enough: "integer" and "null" together accept both 3 and null.
      for (const auto& t : types) any = any || has_type(v, t);
      if (!any) {
        std::string names;
        for (std::size_t i = 0; i < types.size(); ++i) names += (i ? ", \"" : "\"") + types[i] + "\"";
        TAVRIN_FAIL(fmt::format("{} is not of type{} {}", show(v), types.size() == 1 ? "" : "s", names));
      }
    }
    if (auto it = s.find("enum"); it != s.end()) {
      bool found = false;
      for (const auto& e : *it) found = found || e == v;
      if (!found) TAVRIN_FAIL(fmt::format("{} is not one of {}", show(v), show(*it)));
    }
    if (auto it = s.find("const"); it != s.end() && !(*it == v)) TAVRIN_FAIL(fmt::format("{} was expected", show(*it)));

    if (v.is_number()) {
      const double x = v.get<double>();
      // Gives null when the keyword is absent or not a number, so a boolean exclusiveMinimum is
      // left to `flag` and is not read as a bound.
      auto num = [&](const char* k) -> const Json* {
        auto f = s.find(k);
        return f != s.end() && f->is_number() ? &*f : nullptr;
      };
      auto flag = [&](const char* k) {
        auto f = s.find(k);
        return f != s.end() && f->is_boolean() && f->get<bool>();
      };
      if (auto m = num("minimum")) {
        // With a minimum of 5 the value 5 passes, since 5 < 5 is false; with the exclusive flag
        // set it fails, since 5 > 5 is false.
        if (flag("exclusiveMinimum") ? !(x > m->get<double>()) : x < m->get<double>())
          TAVRIN_FAIL(fmt::format("{} is less than {}the minimum of {}", show(v),
                                  flag("exclusiveMinimum") ? "or equal to " : "", number_text(*m)));
      }
      if (auto m = num("maximum")) {
        if (flag("exclusiveMaximum") ? !(x < m->get<double>()) : x > m->get<double>())
          TAVRIN_FAIL(fmt::format("{} is greater than {}the maximum of {}", show(v),
                                  flag("exclusiveMaximum") ? "or equal to " : "", number_text(*m)));
      }
      if (auto m = num("exclusiveMinimum"); m && !(x > m->get<double>()))
        TAVRIN_FAIL(fmt::format("{} is less than or equal to the minimum of {}", show(v), number_text(*m)));
      if (auto m = num("exclusiveMaximum"); m && !(x < m->get<double>()))
        TAVRIN_FAIL(fmt::format("{} is greater than or equal to the maximum of {}", show(v), number_text(*m)));
      if (auto m = num("multipleOf")) {
        const double q = x / m->get<double>();
        // Allows for binary rounding: 0.3 / 0.1 comes out slightly below 3, well within the
        // tolerance of about 3e-9, while 0.35 / 0.1 is about half a unit from a whole number and
        // fails. The tolerance grows with the quotient, and a quotient that overflows to infinity
        // fails.
        if (!std::isfinite(q) || std::fabs(q - std::round(q)) > 1e-9 * std::max(1.0, std::fabs(q)))
          TAVRIN_FAIL(fmt::format("{} is not a multiple of {}", show(v), number_text(*m)));
      }
    }

    if (v.is_string()) {
      const auto& str = v.get_ref<const std::string&>();
      std::size_t chars = 0;
      // Counts the bytes that start a UTF-8 character, so a two-byte é is one character and not
      // two.
      for (unsigned char ch : str) chars += (ch & 0xC0) != 0x80;
      if (auto f = s.find("minLength"); f != s.end() && chars < as_count(*f))
        TAVRIN_FAIL(fmt::format("{} is shorter than {} character{}", show(v), as_count(*f), as_count(*f) == 1 ? "" : "s"));
      if (auto f = s.find("maxLength"); f != s.end() && chars > as_count(*f))
        TAVRIN_FAIL(fmt::format("{} is longer than {} character{}", show(v), as_count(*f), as_count(*f) == 1 ? "" : "s"));
      if (auto f = s.find("pattern"); f != s.end()) {
        auto re = c_.patterns.find(&*f);
        // A partial match is enough, because schema patterns are not anchored: b matches abc.
        if (re != c_.patterns.end() && !RE2::PartialMatch(str, *re->second))
          TAVRIN_FAIL(fmt::format("{} does not match {}", show(v), show(*f)));
      }
    }

    if (v.is_array()) {
      const std::size_t n = v.size();
      if (auto f = s.find("minItems"); f != s.end() && n < as_count(*f))
        TAVRIN_FAIL(fmt::format("{} has fewer than {} item{}", show(v), as_count(*f), as_count(*f) == 1 ? "" : "s"));
      if (auto f = s.find("maxItems"); f != s.end() && n > as_count(*f))
        TAVRIN_FAIL(fmt::format("{} has more than {} item{}", show(v), as_count(*f), as_count(*f) == 1 ? "" : "s"));
      if (auto f = s.find("uniqueItems"); f != s.end() && f->is_boolean() && f->get<bool>()) {
        bool dup = false;
        // Compares each pair once and stops at the first match; in [1, 2, 1] the pair 0 and 2 is
        // found. The work grows with the square of the length.
        for (std::size_t i = 0; i < n && !dup; ++i)
          for (std::size_t j = i + 1; j < n && !dup; ++j) dup = v[i] == v[j];
        if (dup) TAVRIN_FAIL(fmt::format("{} has non-unique elements", show(v)));
      }
      if (s.contains("items") || (c_.dialect == Dialect::Current && s.contains("prefixItems"))) {
        const std::size_t base = path.size();
        for (std::size_t i = 0; i < n; ++i) {
          const Json* sch = item_schema(s, i, c_.dialect).schema;
          // No schema covers this position, for instance past the end of a tuple without
          // additionalItems, so the item may be anything.
          if (!sch) continue;
          path += "/" + std::to_string(i);
          if (!apply(*sch, v[i], path)) ok = false;
          // The path is cut back before the early return, so the caller gets it unchanged in
          // either case.
          path.resize(base);
          if (!ok && !collecting()) return false;
        }
      }
    }

    if (v.is_object()) {
      const std::size_t n = v.size();
      if (auto f = s.find("minProperties"); f != s.end() && n < as_count(*f))
        TAVRIN_FAIL(fmt::format("{} has fewer than {} propert{}", show(v), as_count(*f), as_count(*f) == 1 ? "y" : "ies"));
      if (auto f = s.find("maxProperties"); f != s.end() && n > as_count(*f))
        TAVRIN_FAIL(fmt::format("{} has more than {} propert{}", show(v), as_count(*f), as_count(*f) == 1 ? "y" : "ies"));
      if (auto req = s.find("required"); req != s.end()) {
        for (const auto& r : *req) {
          const auto& name = r.get_ref<const std::string&>();
          if (!v.contains(name)) {
            ok = false;
            // The path stays that of the object, as a missing property has no node of its own; its
            // name is passed separately so that a reader need not take it from the message.
            report(path, fmt::format("\"{}\" is a required property", name), name);
            if (!collecting()) return false;
          }
        }
      }
      const auto props = s.find("properties");
      const auto pattern_props = s.find("patternProperties");
      // Which names an uncompiled key pattern would take is unknown, so
      // nothing counts as additional beside it.
      const auto additional = pattern_props != s.end() && c_.partial_pattern_properties.count(&*pattern_props)
                                  ? s.end()
                                  : s.find("additionalProperties");
      std::vector<std::string> unexpected;
      const std::size_t base = path.size();
      for (auto m = v.begin(); m != v.end(); ++m) {
        bool matched = false;
        // Escaped so that the path remains a valid JSON Pointer for keys that contain a slash or a
        // tilde.
        path += "/" + pointer_escape(m.key());
        if (props != s.end() && props->is_object()) {
          if (auto p = props->find(m.key()); p != props->end()) {
            matched = true;
            if (!apply(*p, *m, path)) ok = false;
          }
        }
        if (pattern_props != s.end() && pattern_props->is_object()) {
          for (auto p = pattern_props->begin(); p != pattern_props->end(); ++p) {
            auto re = c_.patterns.find(&*p);
            if (re == c_.patterns.end() || !RE2::PartialMatch(m.key(), *re->second)) continue;
            // A key can match `properties` and several patterns at once, and each of those schemas
            // must hold. additionalProperties applies when none of them matched.
            matched = true;
            if (!apply(*p, *m, path)) ok = false;
          }
        }
        if (!matched && additional != s.end()) {
          if (additional->is_boolean()) {
            // Forbidden names are gathered and reported as one violation of the object after the
            // loop, not one for each name.
            if (!additional->get<bool>()) unexpected.push_back(m.key());
          } else if (!apply(*additional, *m, path)) {
            ok = false;
          }
        }
        path.resize(base);
        if (!ok && !collecting()) return false;
      }
      if (!unexpected.empty()) {
        std::string names;
        for (std::size_t i = 0; i < unexpected.size(); ++i) names += (i ? ", '" : "'") + unexpected[i] + "'";
        TAVRIN_FAIL(fmt::format("Additional properties are not allowed ({} {} unexpected)", names,
                                unexpected.size() == 1 ? "was" : "were"));
      }
    }

    // The branches go through apply, so their own violations are listed. The alternatives below
    // use check instead, because one failing branch there is not yet an error.
    if (auto all = s.find("allOf"); all != s.end()) {
      for (const auto& m : *all) {
        if (!apply(m, v, path)) {
          ok = false;
          if (!collecting()) return false;
        }
      }
    }
    if (auto any = s.find("anyOf"); any != s.end()) {
      bool found = false;
      for (const auto& m : *any) {
        if (check(m, v)) {
          found = true;
          break;
        }
      }
      if (!found) TAVRIN_FAIL(fmt::format("{} is not valid under any of the given schemas", show(v)));
    }
    if (auto one = s.find("oneOf"); one != s.end()) {
      std::size_t count = 0;
      // Every branch is tried, since a second match is itself a violation.
      for (const auto& m : *one) count += check(m, v) ? 1 : 0;
      if (count == 0) TAVRIN_FAIL(fmt::format("{} is not valid under any of the given schemas", show(v)));
      if (count > 1) TAVRIN_FAIL(fmt::format("{} is valid under more than one of the given schemas", show(v)));
    }
    if (auto no = s.find("not"); no != s.end() && check(*no, v))
      TAVRIN_FAIL(fmt::format("{} should not be valid under {}", show(v), show(*no)));
    return ok;
  }
#undef TAVRIN_FAIL

  const Compiled& c_;
  std::vector<Violation>* out_;
  // Shared with the silent walkers, so an outcome found in one branch serves the others.
  Outcomes& outcomes_;
  std::size_t depth_ = 0;
  // Pairs of reference target and value now being followed; meeting a pair again means a loop that
  // has consumed nothing of the value.
  std::set<std::pair<const Json*, const Json*>> active_refs_;
};

}  // namespace

// Recognises the dialect from $schema after removing the scheme and one trailing #, so those
// spellings compare equal. A missing, non-string or unknown identifier gives Current.
Dialect dialect_of(const Json& schema) {
  if (!schema.is_object()) return Dialect::Current;
  auto it = schema.find("$schema");
  if (it == schema.end() || !it->is_string()) return Dialect::Current;
  std::string_view uri = it->get_ref<const std::string&>();
  for (std::string_view scheme : {"https://", "http://"}) {
    if (uri.starts_with(scheme)) {
      uri.remove_prefix(scheme.size());
      break;
    }
  }
  if (uri.ends_with('#')) uri.remove_suffix(1);
  if (uri == "json-schema.org/draft/2019-09/schema") return Dialect::Draft2019;
  // Drafts 4, 6 and 7 are all handled by the Draft7 rules.
  for (std::string_view older : {"json-schema.org/draft-07/schema", "json-schema.org/draft-06/schema",
                                 "json-schema.org/draft-04/schema"}) {
    if (uri == older) return Dialect::Draft7;
  }
  return Dialect::Current;
}

// Picks the schema for one array position and tells which keyword supplied it. With two
// prefixItems, index 1 takes the second and index 2 falls through to `items`. With `items` as a
// list of two, index 2 goes to additionalItems. The pointer leads into `schema` and is null when
// nothing applies.
ItemSchema item_schema(const Json& schema, std::size_t index, Dialect dialect) {
  if (!schema.is_object()) return {};
  if (dialect == Dialect::Current) {
    if (auto prefix = schema.find("prefixItems"); prefix != schema.end() && prefix->is_array() && index < prefix->size())
      return {&(*prefix)[index], ItemSchema::From::Prefix};
  }
  auto items = schema.find("items");
  if (items == schema.end()) return {};
  if (!items->is_array()) return {&*items, ItemSchema::From::Items};
  if (index < items->size()) return {&(*items)[index], ItemSchema::From::Tuple};
  if (auto extra = schema.find("additionalItems"); extra != schema.end())
    return {&*extra, ItemSchema::From::Additional};
  return {};
}

Result<Validator, std::string> Validator::build(const Json& schema, std::optional<Dialect> dialect) {
  auto c = std::make_shared<Compiled>();
  // The copy must come before compile, as the recorded addresses have to lie in this copy and not
  // in the caller's schema.
  c->root = schema;
  c->dialect = dialect.value_or(dialect_of(c->root));
  if (auto e = compile(*c, c->root, 0)) return Err("Invalid schema: " + *e);
  Validator v;
  // Moves just the pointer; the compiled data stays at its address, so the node keys remain valid.
  v.c_ = std::move(c);
  return v;
}

const std::vector<Validator::UncheckedPattern>& Validator::unchecked_patterns() const { return c_->unchecked; }

bool Validator::is_valid(const Json& value) const {
  // Kept for this call alone: its keys are addresses in `value`, which another value could occupy
  // later.
  Outcomes outcomes;
  Walker w(*c_, nullptr, outcomes);
  std::string path;
  return w.apply(c_->root, value, path);
}

std::vector<Violation> Validator::violations(const Json& value) const {
  std::vector<Violation> out;
  Outcomes outcomes;
  Walker w(*c_, &out, outcomes);
  std::string path;
  // The return value is not needed, because a valid value leaves the list empty.
  w.apply(c_->root, value, path);
  return out;
}

}  // namespace tavrin_agent::schema
