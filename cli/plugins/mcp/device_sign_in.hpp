// Signing in to a plugin's MCP server with the device authorization grant
// (RFC 8628): a user code shown on the sign-in card and on the plugin's
// status, then polling the token endpoint until the user has entered it,
// refused, or the code ran out. Gives the record to store; stores nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/plugins/mcp/sign_in_card.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {

inline constexpr std::uint64_t kDefaultPollSecs = 5;
inline constexpr std::uint64_t kMaxCodeLifetimeSecs = 900;
inline constexpr std::uint64_t kSlowDownSecs = 5;
inline constexpr std::string_view kCodeExpired = "The code expired before it was entered.";

// What a device authorization answer gives, with the fallbacks applied.
struct DeviceCode {
  std::string device_code;
  std::string user_code;
  std::string link;                  // verification_uri_complete, else verification_uri
  std::string verification_address;  // verification_uri, else the link
  std::uint64_t interval_secs = kDefaultPollSecs;
  std::uint64_t lifetime_secs = kMaxCodeLifetimeSecs;
};
// None when the answer has no text `device_code`.
std::optional<DeviceCode> read_device_code(const tavrin_platform::Json& answer);

// The host of the verification address, or the whole address when it is
// not a URL with a host.
std::string shown_host(const std::string& address);

// The record of a device sign-in, from a token answer that holds a text
// `access_token`: all six token keys, null where the answer has none.
tavrin_platform::Json device_record(const std::string& client_id, const tavrin_platform::Json& answer,
                                    double signed_in_at);

// `server_url` is the MCP server's: the endpoints must be https unless
// both they and the server are on this machine. Waits on the App's
// sign-in clock.
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> device_sign_in(
    app::App& app, std::string plugin_id, std::string server_name, std::string device_authorization_endpoint,
    std::string token_endpoint, std::string server_url, std::vector<std::string> scopes, std::string name,
    std::string client_id, std::optional<CardRef> card);

}  // namespace tavrin::plugins::mcp
