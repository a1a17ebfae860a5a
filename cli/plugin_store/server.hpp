// Connecting one MCP server of an installed plugin: a child process spoken
// to over its standard streams, or a streamable-HTTP session with the
// manifest's headers and the plugin's credentials; the handshake, every
// tool the server lists less the hidden ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plugin_store/fill.hpp"
#include "cli/plugin_store/manifest.hpp"
#include "platform/cancel.hpp"
#include "platform/mcp/client.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::mcp {
class AuthState;
}

namespace tavrin::plugins {
class StoreHost;
struct Installed;
}  // namespace tavrin::plugins

namespace tavrin::plugins::mcp {

using tavrin_platform::Task;

// The client's own limits: a server that does not finish the handshake, or
// one page of its tool list, within this time fails the connect (so one
// silent server cannot hold the single connect permit for good).
inline constexpr std::chrono::seconds kHandshakeLimit{60};
inline constexpr std::chrono::seconds kToolsPageLimit{60};

// One connected server; never changed after the connect. Dropping the last
// reference ends the session (and the child process).
struct Server {
  std::string plugin_id;
  std::string server_name;
  std::shared_ptr<tavrin_platform::mcp::Client> client;
  std::vector<tavrin_platform::mcp::Tool> tools;  // as listed, less the hidden ones
  std::optional<std::string> instructions;
  // The expiry of a device sign-in's access token (Unix seconds).
  std::optional<double> expires_at;
  // The authorization state of a restored browser sign-in; it renews its
  // own tokens (one renewal at a time) and is what persist_refreshed reads.
  std::shared_ptr<tavrin_platform::mcp::AuthState> auth;

  // Whether the session has ended (the child left, the transport closed,
  // the HTTP session was dropped by the server).
  bool ended() const;
};

// The implementation this client names in the handshake.
tavrin_platform::mcp::Implementation client_identity();

// Whether `name` matches a hide pattern: "prefix*" every name beginning
// with the prefix, anything else the identical name.
bool hidden(std::string_view name, const std::vector<std::string>& patterns);

// The error of a failed HTTP handshake with the server `name`.
std::string describe_connect_error(std::string_view error, std::string_view name);

// Connects one server of `plugin`; the error text is meant for the user.
// Dropping the task at any suspension ends whatever was started.
Task<Result<Server>> connect(StoreHost& app, Installed plugin, std::string server_name, ServerSpec spec, Values values,
                             tavrin_platform::CancellationToken token);

}  // namespace tavrin::plugins::mcp
