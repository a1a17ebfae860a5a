/*
 * Builds the HTTP client for MCP traffic and reads expiry times and token answers, giving an empty
 * optional where a value is missing or unusable. The functions keep no state between calls.
 */
#include "cli/plugin_store/sign_in_record.hpp"

#include <cmath>

#include "platform/log.hpp"
#include "platform/mcp/oauth.hpp"

namespace tavrin::plugins::mcp {

namespace http = tavrin_platform::http;
using tavrin_platform::Json;

std::shared_ptr<http::Client> make_mcp_http_client() {
  http::ClientOptions options;
  options.timeout = std::chrono::duration_cast<http::Duration>(kMcpRequestTimeout);
  try {
    return std::make_shared<http::Client>(options);
  } catch (const std::exception& e) {
    tavrin_platform::log::warn("tavrin::plugins::mcp", "MCP HTTP client without a time-out",
                               {{"error", e.what()}});
    return std::make_shared<http::Client>();
  }
}

namespace {
std::optional<double> number_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}
}  // namespace

std::optional<double> token_expires_at(const Json& record) {
  auto signed_in = number_at(record, "signed_in_at");
  // number_at turns away a record that is not an object, so contains and the const [] below run on
  // an object, and [] on a key known to exist.
  if (!signed_in || !record.contains("tokens")) return std::nullopt;
  auto expires_in = number_at(record["tokens"], "expires_in");
  if (!expires_in) return std::nullopt;
  // The negated comparison also turns away NaN. With signed_in_at 1000 and expires_in 3600 the
  // result is 4600.
  if (!(*expires_in > 0) || !std::isfinite(*expires_in) || !std::isfinite(*signed_in)) return std::nullopt;
  return *signed_in + *expires_in;
}

std::optional<Json> parse_token_response(std::string_view body) {
  return tavrin_platform::mcp::parse_token_body(body);
}

}  // namespace tavrin::plugins::mcp
