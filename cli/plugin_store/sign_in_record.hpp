// What the MCP code of the daemon shares: the one HTTP client of all MCP
// traffic, and the readers of a stored sign-in record (the JSON object kept
// under "oauth:{server}" in a plugin's secrets) and of token answers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/json.hpp"

namespace tavrin::plugins::mcp {

// Every MCP request, sign-in request and renewal ends within this time
// (connecting, sending and reading the whole answer).
inline constexpr std::chrono::seconds kMcpRequestTimeout{600};

// The MCP HTTP client, with the time-out above; a client with the HTTP
// client's defaults when that cannot be built, so this never fails.
std::shared_ptr<tavrin_platform::http::Client> make_mcp_http_client();

// The token expiry of a sign-in record: `signed_in_at` plus the
// `expires_in` of its `tokens`, both JSON numbers; none unless that
// `expires_in` is above 0 and both are finite.
std::optional<double> token_expires_at(const tavrin_platform::Json& record);

// A token endpoint's answer as JSON: the body's JSON value, or its
// form-encoded fields as an object; none when it is neither.
std::optional<tavrin_platform::Json> parse_token_response(std::string_view body);

}  // namespace tavrin::plugins::mcp
