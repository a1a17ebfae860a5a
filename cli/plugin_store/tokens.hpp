// Turning a stored sign-in record back into working credentials while a
// server connects: a device sign-in's bearer (renewed at the token endpoint
// shortly before it expires), a browser sign-in's authorization state (which
// renews itself), and writing tokens such a state renewed back to the
// plugin's secrets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/plugin_store/manifest.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::mcp {
class AuthState;
}

namespace tavrin::plugins {
class StoreHost;
}

namespace tavrin::plugins::mcp {

using tavrin_platform::Task;

// A device sign-in's token is renewed once it expires within this time.
inline constexpr double kRenewWindowSecs = 300;

struct DeviceBearer {
  std::string access_token;
  std::optional<double> expires_at;  // Unix seconds
};

struct DeviceRefresh {
  DeviceBearer bearer;
  // The renewed record to store; none when nothing was renewed.
  std::optional<Json> record;
};

// The bearer of a device sign-in record, renewed first (on the
// application's HTTP client) when it expires within the window. Stores
// nothing. `server_url` is the MCP server's, which decides whether the
// token endpoint may be plain http (only when both are on this machine).
Task<Result<DeviceRefresh>> refresh_device_bearer(StoreHost& app, std::string plugin_id, std::string server_name,
                                                  std::string plugin_name, std::string token_endpoint,
                                                  std::string server_url, Json record, tavrin_platform::CancellationToken token);

// The authorization state of a browser sign-in record for the server at
// `server_url`, on the MCP HTTP client. Runs discovery each time.
Task<Result<std::shared_ptr<tavrin_platform::mcp::AuthState>>> restore_manager(StoreHost& app, std::string server_url, Json record, tavrin_platform::CancellationToken token);

// Stores the state's credentials as the server's sign-in record when its
// tokens differ from the stored ones (after a renewal); a failure to store
// is not reported.
Task<void> persist_refreshed(StoreHost& app, std::string plugin_id, std::string server_name,
                             std::shared_ptr<tavrin_platform::mcp::AuthState> auth);

}  // namespace tavrin::plugins::mcp
