// A plugin's manifest: its MCP servers and how they sign in, the settings
// the user fills in, its skill documents and its tool hints. One reader
// serves both input shapes (a parsed JSON value, and the text of
// installed.json, where a key given twice fails and errors carry their
// position); one writer gives the indented text of installed.json and the
// compact text behind replies, keys in the record's own order.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"

namespace tavrin::plugins {

using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::OrderedJson;
using tavrin_platform::Result;

struct OauthAuth {
  std::vector<std::string> scopes;
  std::optional<std::string> token_variable;
  std::optional<std::string> client_id_variable;
  std::optional<std::string> client_secret_variable;
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> device_authorization_endpoint;
  std::optional<std::string> token_endpoint;
  bool operator==(const OauthAuth&) const = default;
};

struct BearerAuth {
  std::string variable;
  bool operator==(const BearerAuth&) const = default;
};

// How an http server signs in; "type" is "oauth" (or 0) or "bearer" (or 1).
struct AuthSpec {
  std::variant<OauthAuth, BearerAuth> value;
  const OauthAuth* oauth() const { return std::get_if<OauthAuth>(&value); }
  bool operator==(const AuthSpec&) const = default;
};

struct StdioServer {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  bool operator==(const StdioServer&) const = default;
};

struct HttpServer {
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<AuthSpec> auth;
  bool operator==(const HttpServer&) const = default;
};

// One MCP server; "type" is "stdio" or "http".
struct ServerSpec {
  std::variant<StdioServer, HttpServer> value;
  const StdioServer* stdio() const { return std::get_if<StdioServer>(&value); }
  const HttpServer* http() const { return std::get_if<HttpServer>(&value); }
  // Whether the server is reached over http and signs in with OAuth.
  bool is_oauth() const;
  bool operator==(const ServerSpec&) const = default;
};

struct VariableSpec {
  std::string name;
  std::string description;
  bool secret = false;
  bool required = false;
  bool operator==(const VariableSpec&) const = default;
};

struct SkillSpec {
  std::string name;
  std::string description;
  std::string content;
  bool operator==(const SkillSpec&) const = default;
};

struct ToolHints {
  std::vector<std::string> readonly;
  std::vector<std::string> hide;
  bool empty() const { return readonly.empty() && hide.empty(); }
  // Lists equal position by position, so the same patterns in another
  // order differ.
  bool operator==(const ToolHints&) const = default;
};

struct Manifest {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::string icon;
  std::optional<std::string> homepage;
  std::string author;
  std::string category;
  bool featured = false;
  std::vector<std::string> tags;
  std::map<std::string, ServerSpec> servers;  // in byte order of the names
  std::vector<VariableSpec> variables;
  std::vector<SkillSpec> skills;
  ToolHints tools;

  // Reads a manifest that comes from outside the store, then checks it:
  // "Not a plugin manifest: {reader message}" or the check's sentence.
  static Result<Manifest> parse(const Json& value);
  // The install rules: id form, a name, at least one server, and each
  // server's command or URL.
  static Result<void> check(const Manifest& manifest);

  // The first server in name order that is http with OAuth, or none.
  const std::pair<const std::string, ServerSpec>* oauth_server() const;

  bool operator==(const Manifest&) const = default;
};

// Whether the text is a plugin id: not empty, only "a"-"z", "0"-"9" and "-".
// An id that passes is safe as one path component under the plugins folder.
bool is_plugin_id(std::string_view id);

// Whether a tool pattern matches a tool name: "prefix*" matches names that
// begin with the prefix, any other pattern only the equal name.
bool pattern_matches(std::string_view pattern, std::string_view tool);
bool any_pattern_matches(const std::vector<std::string>& patterns, std::string_view tool);

// The reply form: a JSON value whose keys keep the writer's order.
OrderedJson to_json(const Manifest& manifest);

}  // namespace tavrin::plugins

// The records read by their own codecs: these need the tag rules of
// servers and auth (an auth tag may be a variant number) and the length
// rules of the array form on each input path.
#define TAVRIN_PLUGIN_CODEC(T)                                                 \
  template <>                                                                  \
  struct tavrin_platform::record::Codec<T> {                                   \
    static T read(Value& v, const Context& c);                                 \
    static void write(Writer& w, const T& x);                                  \
  };
TAVRIN_PLUGIN_CODEC(tavrin::plugins::AuthSpec)
TAVRIN_PLUGIN_CODEC(tavrin::plugins::ServerSpec)
TAVRIN_PLUGIN_CODEC(tavrin::plugins::VariableSpec)
TAVRIN_PLUGIN_CODEC(tavrin::plugins::SkillSpec)
TAVRIN_PLUGIN_CODEC(tavrin::plugins::ToolHints)
TAVRIN_PLUGIN_CODEC(tavrin::plugins::Manifest)
#undef TAVRIN_PLUGIN_CODEC

namespace tavrin::plugins {

// Reads a plain record of the array form with the length rules of both
// paths: past the last key, text fails with "trailing characters" and a
// value with "invalid length {n}, expected fewer elements in array".
template <class T>
void read_strict(const tavrin_platform::record::Spec<T>& spec, T& out, tavrin_platform::record::Value& v,
                 const tavrin_platform::record::Context& c) {
  using tavrin_platform::record::Value;
  if (v.type == Value::Type::Array && v.items.size() > spec.size()) {
    if (c.has_source()) c.fail("trailing characters", v.items[spec.size()].end);
    c.fail("invalid length " + std::to_string(v.items.size()) + ", expected fewer elements in array", v.end);
  }
  spec.read(out, v, c);
}

}  // namespace tavrin::plugins
