// What the Grok and ChatGPT sign-ins share when they talk to an OAuth token
// endpoint: the POST itself (https only, except for a loopback issuer), the
// clock and the reading of token claims.
//
// Nothing here logs, and no error text carries a token: the texts come from
// the HTTP layer or name the endpoint, never the form or the answer's body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin_provider_auth::token_exchange {

using FormField = tavrin_platform::url::FormField;

// Largest token-endpoint answer read; a token answer is a few kilobytes.
inline constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now();

// `now + seconds`, held at the largest value instead of wrapping.
std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds);

// Nothing when tokens may be sent to `url` (https, or http to a loopback
// host); otherwise the reason as a sentence fragment. A URL that does not
// parse is left to the HTTP layer, which refuses it at sending.
std::optional<std::string> insecure_endpoint(std::string_view url);

// POSTs the form to a token endpoint, once (no retries), with TLS
// verification on and a time limit for the whole exchange. The error text
// is the HTTP client's (or the https rule's) without any prefix, so that
// each caller words it ("Token refresh failed: {}", "Token request failed: {}").
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::http::Response>> post_form(
    tavrin_platform::http::Client& client, std::string url, std::vector<FormField> fields,
    bool accept_json, tavrin_platform::CancellationToken cancel = {});

// Sends the refresh-token grant (grant_type, refresh_token, client_id, in
// that order) to `url`. A failure to get an answer is "Token refresh failed: {}".
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::http::Response>> send_refresh(
    tavrin_platform::http::Client& client, std::string url, std::string refresh_token, std::string_view client_id,
    bool accept_json, tavrin_platform::CancellationToken cancel);

// The claims of a JSON Web Token: its second "."-separated segment, decoded
// as base64url without padding ("=" fails) and parsed as JSON. Nothing when
// the text has no ".", the segment does not decode or is not JSON. The
// signature is not checked.
std::optional<tavrin_platform::Json> jwt_claims(std::string_view token);

// The claims a token answer speaks for: the id token's when there is one
// and it reads, else the access token's.
std::optional<tavrin_platform::Json> answer_claims(const std::optional<std::string>& id_token,
                                                   std::string_view access_token);

// The JSON string member `key` of `object`, when it is an object holding one.
std::optional<std::string> string_member(const tavrin_platform::Json& object, std::string_view key);

// The "expires_in" of a token answer when it is a JSON integer of 0 or
// more; nothing otherwise (absent, negative, a fraction, a string).
std::optional<std::uint64_t> expires_in(const tavrin_platform::Json& answer);

// The description of a refused token request: "error_description" when it
// is a string, else "error" when it is a string, else "Token request rejected".
std::string rejection_description(const tavrin_platform::Json& answer);

}  // namespace tavrin_provider_auth::token_exchange
