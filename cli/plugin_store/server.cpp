/*
 * Turns a plugin's server spec into a connected MCP session with its tool list. connect() either
 * spawns a child process for a stdio server or has choose_http() settle the headers and
 * credentials for a remote one; both paths then share the same handshake, tool listing and hiding
 * of tools. Sign-in records are read from the store before the handshake, and renewed ones are
 * written back. Failures come back as error results with text meant for the user, while a cancel
 * during the handshake or listing passes through as an exception.
 */
#include "cli/plugin_store/server.hpp"

#include <algorithm>
#include <system_error>

#include <boost/asio/this_coro.hpp>

#include "agent/login_shell.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/tokens.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/plugin_store/store.hpp"
#include "platform/log.hpp"
#include "platform/mcp/http_transport.hpp"
#include "platform/mcp/oauth.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/text.hpp"
#include "platform/version.hpp"

namespace tavrin::plugins::mcp {

namespace pmcp = tavrin_platform::mcp;
namespace http = tavrin_platform::http;
using tavrin_platform::make_error;

namespace {

constexpr std::string_view kMcpServerTarget = "tavrin::plugins::mcp";

// HTTP header names are compared without regard to ASCII case.
bool same_name(std::string_view a, std::string_view b) { return tavrin_platform::text::equals_ascii_folded(a, b); }

// An argument filled with the plugin's values, a reference to a variable
// without a value becoming empty text (the argument is still passed).
std::string fill_argument(std::string_view text, const Values& values) {
  if (auto filled = fill_if_set(text, values)) return *filled;
  Values with_blanks = values;
  // Each reference is tested by itself, so only names without a value are blanked: with X=1 and Y
  // unset, "${X}/${Y}" becomes "1/". An unclosed "${" ends the scan.
  for (std::size_t at = text.find("${"); at != std::string_view::npos; at = text.find("${", at + 2)) {
    const auto end = text.find('}', at + 2);
    if (end == std::string_view::npos) break;
    std::string name(text.substr(at + 2, end - at - 2));
    if (!fill_if_set("${" + name + "}", values)) with_blanks[name] = "";
  }
  return fill(text, with_blanks);
}

// Gives null for a non-object, a missing key or a non-string value. The pointer reaches into `obj`
// and is valid only while that lives unchanged.
const std::string* text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

std::optional<std::string> value_of(const Values& values, const std::string& name) {
  auto it = values.find(name);
  if (it == values.end()) return std::nullopt;
  return it->second;
}

// What the HTTP path settled on before the handshake.
struct HttpChoice {
  pmcp::HttpConfig config;
  // Set only for a device sign-in; the pool compares it with the clock to drop the connection
  // before the token runs out.
  std::optional<double> expires_at;
};

// Settles credentials in a fixed order: a token from a plugin variable wins over any saved
// sign-in; a spec without auth sends just its headers; a bearer spec without its variable fails.
// After that the saved record is needed, and is used as a device sign-in, through its refresh
// token, or as a plain access token.
Task<Result<HttpChoice>> choose_http(StoreHost& app, const Installed& plugin, const std::string& server_name,
                                     const HttpServer& spec, const Values& values,
                                     tavrin_platform::CancellationToken token) {
  const Manifest& manifest = plugin.manifest;
  HttpChoice choice;
  choice.config.url = spec.url;
  for (const auto& [name, raw] : spec.headers) {
    auto value = fill_if_set(raw, values);
    // A header whose variable has no value is left out, unlike a command argument, which is passed
    // with a blank.
    if (!value) continue;
    if (!pmcp::valid_header_name(name)) co_return make_error("Bad header " + name + ": invalid HTTP header name");
    if (!pmcp::valid_header_value(*value)) co_return make_error("Bad header value: failed to parse header value");
    auto& kept = choice.config.headers;
    // Names differing only in case are one header: after "X-Key", a later "x-key" replaces both
    // its spelling and its value.
    auto same = std::find_if(kept.begin(), kept.end(),
                             [&name = name](const http::Header& h) { return same_name(h.first, name); });
    if (same != kept.end())
      *same = {name, std::move(*value)};
    else
      kept.emplace_back(name, std::move(*value));
  }

  const AuthSpec* auth = spec.auth ? &*spec.auth : nullptr;
  const OauthAuth* oauth = auth ? auth->oauth() : nullptr;
  const BearerAuth* bearer = auth ? std::get_if<BearerAuth>(&auth->value) : nullptr;
  std::optional<std::string> variable_token;
  if (bearer) variable_token = value_of(values, bearer->variable);
  if (oauth && oauth->token_variable) variable_token = value_of(values, *oauth->token_variable);

  std::optional<Json> record;
  {
    auto locked = app.plugin_store();
    record = locked.store.secret(manifest.id, "oauth:" + server_name);
  }

  // Moves `choice` out, so a call must be the last use of it; fields such as expires_at have to be
  // set before.
  auto use_bearer = [&](std::string token_text) -> Result<HttpChoice> {
    // The token travels in a header: it must be one a request can carry.
    if (!pmcp::valid_header_value(token_text)) return make_error("Bad header value: failed to parse header value");
    choice.config.bearer = std::move(token_text);
    return std::move(choice);
  };

  if (variable_token) co_return use_bearer(std::move(*variable_token));
  if (!auth) co_return std::move(choice);
  if (bearer) co_return make_error("Set " + bearer->variable + " first.");
  if (!record) co_return make_error("Sign in to " + manifest.name + " first.");

  const auto device = record->is_object() ? record->find("device_flow") : record->end();
  if (record->is_object() && device != record->end() && device->is_boolean() && device->get<bool>()) {
    if (!oauth->token_endpoint)
      co_return make_error(manifest.name + "'s saved sign-in cannot be refreshed. Sign in again.");
    auto refreshing = refresh_device_bearer(app, manifest.id, server_name, manifest.name, *oauth->token_endpoint,
                                            spec.url, *record, token);
    auto refreshed = co_await std::move(refreshing);
    if (!refreshed.ok()) co_return make_error(refreshed.message());
    if (refreshed->record) {
      // The renewed record is saved before its token is used, and a failed save ends the attempt.
      auto stored = set_oauth(app, manifest.id, server_name, std::move(*refreshed->record));
      if (!stored.ok()) co_return make_error(stored.message());
    }
    choice.expires_at = refreshed->bearer.expires_at;
    co_return use_bearer(std::move(refreshed->bearer.access_token));
  }

  std::string why = "no refresh token";
  const Json* tokens = record->is_object() && record->contains("tokens") ? &(*record)["tokens"] : nullptr;
  const std::string* refresh = tokens ? text_at(*tokens, "refresh_token") : nullptr;
  if (refresh && !refresh->empty()) {
    // A failed restore is not final: its message goes to the debug log and the saved access token
    // is tried as it stands.
    auto restoring = restore_manager(app, spec.url, *record, token);
    auto restored = co_await std::move(restoring);
    if (restored.ok()) {
      choice.config.auth = std::move(*restored);
      co_return std::move(choice);
    }
    why = restored.message();
  }
  tavrin_platform::log::debug(kMcpServerTarget, "using the saved access token as a bearer", {{"why", why}, {"plugin", manifest.id}});
  const std::string* access = tokens ? text_at(*tokens, "access_token") : nullptr;
  if (!access) co_return make_error("The saved sign-in has no access token");
  co_return use_bearer(*access);
}

}  // namespace

bool Server::ended() const { return client && client->closed(); }

pmcp::Implementation client_identity() { return {"Tavrin", TAVRIN_VERSION}; }

// A trailing "*" matches by prefix: "db_*" hides "db_drop" and "db_" but not "db", and "*" alone
// hides every tool. Elsewhere a "*" is an ordinary character, and case counts.
bool hidden(std::string_view name, const std::vector<std::string>& patterns) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    if (!p.empty() && p.back() == '*') return name.substr(0, p.size() - 1) == std::string_view(p).substr(0, p.size() - 1);
    return name == p;
  });
}

std::string describe_connect_error(std::string_view error, std::string_view name) {
  const std::string lowered = tavrin_platform::text::ascii_lower(error);
  if (error.find("401") != std::string_view::npos || lowered.find("unauthorized") != std::string::npos)
    return std::string(name) + " refused the credentials. Sign in again.";
  return "Could not connect to " + std::string(name) + ": " + std::string(error);
}

// Takes its inputs by value because the coroutine suspends: choose_http() is handed references
// into this frame, which stay valid until it finishes. `app` is a reference and must outlive the
// call.
Task<Result<Server>> connect(StoreHost& app, Installed plugin, std::string server_name, ServerSpec spec, Values values,
                             tavrin_platform::CancellationToken token) {
  auto ex = co_await boost::asio::this_coro::executor;
  const Manifest& manifest = plugin.manifest;
  Server server;
  server.plugin_id = manifest.id;
  server.server_name = server_name;

  std::unique_ptr<pmcp::Transport> transport;
  // Stays empty on the HTTP path, which is how the handshake's error handler picks its wording.
  std::string stdio_command;
  std::string url;
  if (const StdioServer* stdio = spec.stdio()) {
    auto capturing = tavrin_agent::login_shell::environment();
    auto environment = co_await std::move(capturing);
    pmcp::StdioCommand command;
    command.program = stdio->command;
    for (const auto& [name, value] : *environment) command.env.emplace_back(name, value);
    // An entry whose variable has no value is omitted here, whereas arguments are kept so that
    // later ones do not shift position.
    for (const auto& [name, raw] : stdio->env)
      if (auto value = fill_if_set(raw, values)) command.env.emplace_back(name, std::move(*value));
    for (const auto& arg : stdio->args) command.args.push_back(fill_argument(arg, values));
    command.cwd = plugins_dir(app.home()) / manifest.id;
    try {
      transport = pmcp::StdioTransport::spawn(ex, command);
    } catch (const std::system_error& e) {
      co_return make_error("Cannot start " + stdio->command + ": " + e.code().message());
    }
    stdio_command = stdio->command;
  } else {
    const HttpServer& remote = *spec.http();
    auto choosing = choose_http(app, plugin, server_name, remote, values, token);
    auto chosen = co_await std::move(choosing);
    if (!chosen.ok()) co_return make_error(chosen.message());
    server.expires_at = chosen->expires_at;
    // Must be copied before the config is moved into the transport below.
    server.auth = chosen->config.auth;
    url = remote.url;
    try {
      transport = std::make_unique<pmcp::HttpTransport>(ex, app.mcp_pool().http(), std::move(chosen->config));
    } catch (const pmcp::McpError& e) {
      co_return make_error(describe_connect_error(e.what(), url));
    }
  }

  try {
    auto handshake = pmcp::Client::connect(ex, std::move(transport), client_identity(), token, kHandshakeLimit);
    server.client = co_await std::move(handshake);
  } catch (const tavrin_platform::Cancelled&) {
    // Rethrown so that the pool does not record a cancel as a connection error.
    throw;
  } catch (const std::exception& e) {
    if (!stdio_command.empty()) co_return make_error(stdio_command + " did not answer the MCP handshake: " + e.what());
    co_return make_error(describe_connect_error(e.what(), url));
  }

  // Only a sign-in restored through its refresh token sets this. Saving comes after the handshake,
  // during which the tokens may have been renewed.
  if (server.auth) {
    auto persisting = persist_refreshed(app, manifest.id, server_name, server.auth);
    co_await std::move(persisting);
  }

  server.instructions = server.client->server().instructions;
  try {
    auto listing = server.client->list_all_tools(token, kToolsPageLimit);
    server.tools = co_await std::move(listing);
  } catch (const tavrin_platform::Cancelled&) {
    server.client->close();
    throw;
  } catch (const std::exception& e) {
    server.client->close();
    co_return make_error(manifest.name + " could not list its tools: " + e.what());
  }
  const auto& hide = manifest.tools.hide;
  // Done before the server is pooled as const, so its users see only the remaining tools; the
  // logged count is also the one after hiding.
  std::erase_if(server.tools, [&](const pmcp::Tool& t) { return hidden(t.name, hide); });
  tavrin_platform::log::info(kMcpServerTarget, "connected an MCP server",
                             {{"plugin", manifest.id}, {"server", server_name}, {"tools", std::to_string(server.tools.size())}});
  co_return std::move(server);
}

}  // namespace tavrin::plugins::mcp
