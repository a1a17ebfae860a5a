/*
 * Reads and writes plugin manifests through one table of keys per record, and holds the rules a
 * manifest from outside must pass. The codecs at the end use the same tables in both directions:
 * servers and auth first find their "type" tag, which selects the table, while plain records go
 * straight to theirs. Parsing runs the reader and then the install rules, so a manifest read
 * through its codec alone has not been checked. The pattern and id helpers between them work on
 * plain text.
 */
#include "cli/plugin_store/manifest.hpp"

#include "platform/unicode.hpp"

namespace tavrin::plugins {

namespace rec = tavrin_platform::record;
namespace uni = tavrin_platform::unicode;
using rec::Context;
using rec::Emit;
using rec::Spec;
using rec::Value;

namespace {

// Built on the first call and never destroyed, so the reference stays usable even while the
// program's static objects are being torn down. The other tables follow the same pattern.
const Spec<OauthAuth>& oauth_spec() {
  static const auto& spec = *new auto(Spec<OauthAuth>::variant("AuthSpec::Oauth")
                               .defaulted("scopes", &OauthAuth::scopes)
                               .optional("token_variable", &OauthAuth::token_variable)
                               .optional("client_id_variable", &OauthAuth::client_id_variable)
                               .optional("client_secret_variable", &OauthAuth::client_secret_variable)
                               .optional("client_id", &OauthAuth::client_id)
                               .optional("client_secret", &OauthAuth::client_secret)
                               .optional("device_authorization_endpoint", &OauthAuth::device_authorization_endpoint)
                               .optional("token_endpoint", &OauthAuth::token_endpoint));
  return spec;
}

const Spec<BearerAuth>& bearer_spec() {
  static const auto& spec = *new auto(Spec<BearerAuth>::variant("AuthSpec::Bearer").required("variable", &BearerAuth::variable));
  return spec;
}

const Spec<StdioServer>& stdio_spec() {
  static const auto& spec = *new auto(Spec<StdioServer>::variant("ServerSpec::Stdio")
                               .required("command", &StdioServer::command)
                               .defaulted("args", &StdioServer::args)
                               .defaulted("env", &StdioServer::env));
  return spec;
}

const Spec<HttpServer>& http_spec() {
  static const auto& spec = *new auto(Spec<HttpServer>::variant("ServerSpec::Http")
                               .required("url", &HttpServer::url)
                               .defaulted("headers", &HttpServer::headers)
                               .optional("auth", &HttpServer::auth));
  return spec;
}

const Spec<VariableSpec>& variable_spec() {
  static const auto& spec = *new auto(Spec<VariableSpec>::record("VariableSpec")
                               .required("name", &VariableSpec::name)
                               .defaulted("description", &VariableSpec::description)
                               .defaulted("secret", &VariableSpec::secret)
                               .defaulted("required", &VariableSpec::required));
  return spec;
}

const Spec<SkillSpec>& skill_spec() {
  static const auto& spec = *new auto(Spec<SkillSpec>::record("SkillSpec")
                               .required("name", &SkillSpec::name)
                               .defaulted("description", &SkillSpec::description)
                               .required("content", &SkillSpec::content));
  return spec;
}

const Spec<ToolHints>& hints_spec() {
  static const auto& spec = *new auto(Spec<ToolHints>::record("ToolHints")
                               .defaulted("readonly", &ToolHints::readonly, Emit::WhenNonEmpty)
                               .defaulted("hide", &ToolHints::hide, Emit::WhenNonEmpty));
  return spec;
}

// Reading demands just the id and the name. A manifest without servers therefore gets through the
// reader and is refused later, by check, with a sentence meant for the user.
const Spec<Manifest>& manifest_spec() {
  static const auto& spec = *new auto(Spec<Manifest>::record("Manifest")
                               .required("id", &Manifest::id)
                               .required("name", &Manifest::name)
                               .defaulted("description", &Manifest::description)
                               .defaulted("version", &Manifest::version)
                               .defaulted("icon", &Manifest::icon)
                               .optional("homepage", &Manifest::homepage)
                               .defaulted("author", &Manifest::author, Emit::WhenNonEmpty)
                               .defaulted("category", &Manifest::category, Emit::WhenNonEmpty)
                               .defaulted("featured", &Manifest::featured, Emit::WhenTrue)
                               .defaulted("tags", &Manifest::tags, Emit::WhenNonEmpty)
                               .defaulted("servers", &Manifest::servers)
                               .defaulted("variables", &Manifest::variables, Emit::WhenNonEmpty)
                               .defaulted("skills", &Manifest::skills, Emit::WhenNonEmpty)
                               .defaulted("tools", &Manifest::tools, Emit::WhenNonEmpty));
  return spec;
}

// The variant a tag names. Servers accept the two names; auth also accepts
// the variant's number.
std::size_t tag_index(const Value& tag, const Context& c, const char* first, const char* second,
                      bool numbers) {
  // A string is compared with the two names only, so "0" in quotes is an unknown variant even
  // where numbers are accepted. No return follows the failure calls: the function relies on them
  // leaving by exception.
  if (tag.type == Value::Type::String) {
    if (tag.string == first) return 0;
    if (tag.string == second) return 1;
    c.fail(rec::unknown_variant(tag.string, {first, second}), tag.end);
  }
  if (numbers && tag.type == Value::Type::Uint) {
    if (tag.uint_value < 2) return static_cast<std::size_t>(tag.uint_value);
    c.invalid_value(tag, "variant index 0 <= i < 2");
  }
  c.invalid_type(tag, "variant identifier");
}

// Reads one variant's keys: from the object's other members, or from the
// array's elements after the tag.
template <class A>
A read_variant(const Spec<A>& spec, Value& v, const Context& c, const Value::Member* tag) {
  A out{};
  if (v.type == Value::Type::Object) {
    spec.read_members(out, v, c, tag);
    return out;
  }
  // The subtraction cannot wrap, because read_tagged has already refused an empty array. For a
  // bearer auth, which has one key, ["bearer", "TOKEN", "x"] gives n = 2 and fails with "invalid
  // length 2, expected 1 element in sequence".
  const std::size_t n = v.items.size() - 1;
  if (n > spec.size()) {
    c.fail("invalid length " + std::to_string(n) + ", expected " + std::to_string(spec.size()) +
               (spec.size() == 1 ? " element in sequence" : " elements in sequence"),
           v.end);
  }
  spec.read_items(out, v, 1, c);
  return out;
}

// Finds the tag of a tagged record: anywhere in an object (the first one is
// read at once; a second is a duplicate), or first in an array.
template <class Pick>
auto read_tagged(Value& v, const Context& c, std::string_view expected, Pick pick) {
  if (v.type == Value::Type::Object) {
    const Value::Member* tag = nullptr;
    std::size_t idx = 0;
    for (const auto& m : v.members) {
      if (m.key != "type") continue;
      if (tag) c.fail("duplicate field `type`", m.key_end);
      tag = &m;
      // Picking inside the loop means an unknown first tag is reported before any later duplicate.
      // The loop still runs to the end, since a second "type" may stand anywhere. The kept pointer
      // leads into v.members, which must stay unchanged until the variant has been read.
      idx = pick(m.value);
    }
    if (!tag) c.fail("missing field `type`", v.end);
    return std::make_pair(idx, tag);
  }
  if (v.type == Value::Type::Array) {
    if (v.items.empty()) c.fail("missing field `type`", v.end);
    // The array form has no tag member to skip, hence the null. The cast gives this return the
    // same pair type as the object branch, which the deduced return type requires.
    return std::make_pair(pick(v.items[0]), static_cast<const Value::Member*>(nullptr));
  }
  c.invalid_type(v, expected);
}

}  // namespace

// False for a stdio server, for http without auth, and for http with a bearer token.
bool ServerSpec::is_oauth() const {
  const HttpServer* h = http();
  return h && h->auth && h->auth->oauth();
}

bool is_plugin_id(std::string_view id) {
  if (id.empty()) return false;
  // The ranges are ASCII, so capitals, ".", "/" and the bytes of non-ASCII letters all fail, while
  // a lone "-" passes.
  for (const char ch : id) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')) return false;
  }
  return true;
}

// Only a final star is special: "a*b" matches just the name "a*b", and "*" alone leaves an empty
// prefix that matches every name. With "list_*", the tool "list" fails, because substr stops at
// the end of the shorter name and "list" is not "list_".
bool pattern_matches(std::string_view pattern, std::string_view tool) {
  if (!pattern.empty() && pattern.back() == '*') {
    pattern.remove_suffix(1);
    return tool.substr(0, pattern.size()) == pattern;
  }
  return pattern == tool;
}

bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view tool) {
  for (const auto& p : patterns) {
    if (pattern_matches(p, tool)) return true;
  }
  return false;
}

Result<Manifest> Manifest::parse(const Json& value) {
  Manifest m;
  // The record reader reports by exception; this is where its errors turn into a Result, so
  // callers of parse have one kind of failure to handle.
  try {
    m = rec::from_value<Manifest>(value);
  } catch (const rec::Error& e) {
    return Error{"Not a plugin manifest: " + e.message()};
  }
  if (auto ok = check(m); !ok) return ok.error();
  return m;
}

Result<void> Manifest::check(const Manifest& m) {
  // The id is tested first because it later names the plugin's folder. The first broken rule ends
  // the check, and servers are visited in name order, so the same manifest always gives the same
  // sentence.
  if (!is_plugin_id(m.id)) {
    return Error{"A plugin id is lowercase letters, digits, and dashes; " + uni::quoted(m.id) + " is not."};
  }
  if (uni::trim(m.name).empty()) return Error{"The plugin has no name."};
  if (m.servers.empty()) return Error{m.name + " declares no MCP server."};
  for (const auto& [name, server] : m.servers) {
    if (name.empty()) return Error{"A server needs a name."};
    if (const auto* s = server.stdio()) {
      if (uni::trim(s->command).empty()) return Error{"Server " + name + " has no command."};
    } else if (const auto* h = server.http()) {
      if (!h->url.starts_with("http://") && !h->url.starts_with("https://")) {
        return Error{"Server " + name + " has no http(s) URL."};
      }
    }
  }
  return {};
}

// The pointer leads into this manifest's own map, so it must not be used after the manifest is
// destroyed or its servers are replaced.
const std::pair<const std::string, ServerSpec>* Manifest::oauth_server() const {
  for (const auto& entry : servers) {
    if (entry.second.is_oauth()) return &entry;
  }
  return nullptr;
}

OrderedJson to_json(const Manifest& manifest) { return rec::to_ordered_value(manifest); }

}  // namespace tavrin::plugins

namespace tavrin_platform::record {

using namespace tavrin::plugins;

// Index 0 stands for the first name given to tag_index, so the order of the names and the branches
// below must change together. With numbers allowed, {"type": 1, "variable": "TOKEN"} reads as a
// bearer auth.
AuthSpec Codec<AuthSpec>::read(Value& v, const Context& c) {
  const auto [idx, tag] = read_tagged(v, c, "internally tagged enum AuthSpec",
                                      [&](const Value& t) { return tag_index(t, c, "oauth", "bearer", true); });
  AuthSpec out;
  if (idx == 0) {
    out.value = read_variant(oauth_spec(), v, c, tag);
  } else {
    out.value = read_variant(bearer_spec(), v, c, tag);
  }
  return out;
}

// The tag is written first and as a name, so an auth read with the number 1 comes back as
// "bearer".
void Codec<AuthSpec>::write(Writer& w, const AuthSpec& x) {
  w.begin_object();
  w.key("type");
  if (const auto* o = x.oauth()) {
    w.string("oauth");
    oauth_spec().write_fields(w, *o);
  } else {
    w.string("bearer");
    bearer_spec().write_fields(w, std::get<BearerAuth>(x.value));
  }
  w.end_object();
}

// Numbers are switched off here: a server whose "type" is 0 fails as an invalid type instead of
// reading as stdio.
ServerSpec Codec<ServerSpec>::read(Value& v, const Context& c) {
  const auto [idx, tag] = read_tagged(v, c, "internally tagged enum ServerSpec",
                                      [&](const Value& t) { return tag_index(t, c, "stdio", "http", false); });
  ServerSpec out;
  if (idx == 0) {
    out.value = read_variant(stdio_spec(), v, c, tag);
  } else {
    out.value = read_variant(http_spec(), v, c, tag);
  }
  return out;
}

void Codec<ServerSpec>::write(Writer& w, const ServerSpec& x) {
  w.begin_object();
  w.key("type");
  if (const auto* s = x.stdio()) {
    w.string("stdio");
    stdio_spec().write_fields(w, *s);
  } else {
    w.string("http");
    // Dereferenced without a test, because a server that is not stdio can only hold the http
    // alternative.
    http_spec().write_fields(w, *x.http());
  }
  w.end_object();
}

// Gives a plain record its two codec functions from its table. Reading goes through read_strict,
// so the array length is tested before any field is filled.
#define TAVRIN_PLAIN_CODEC(T, spec_fn)                                \
  T Codec<T>::read(Value& v, const Context& c) {                      \
    T out{};                                                          \
    read_strict(spec_fn(), out, v, c);                                \
    return out;                                                       \
  }                                                                   \
  void Codec<T>::write(Writer& w, const T& x) { spec_fn().write(w, x); }
// VariableSpec has four keys, so an array of five elements fails with "trailing characters" when
// read from text and with "invalid length 5, expected fewer elements in array" when read from a
// value.
TAVRIN_PLAIN_CODEC(VariableSpec, variable_spec)
TAVRIN_PLAIN_CODEC(SkillSpec, skill_spec)
TAVRIN_PLAIN_CODEC(ToolHints, hints_spec)
TAVRIN_PLAIN_CODEC(Manifest, manifest_spec)
#undef TAVRIN_PLAIN_CODEC

}  // namespace tavrin_platform::record
