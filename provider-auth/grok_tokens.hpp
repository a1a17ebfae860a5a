// The tokens of a Grok sign-in, the issuer's OAuth endpoints, and the
// renewal of the tokens at the issuer's token endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_provider_auth::grok {

// The default issuer of Grok sign-ins (an HTTPS origin without a path).
inline constexpr std::string_view kDefaultIssuer = "https://auth.x.ai";
// The public OAuth client identifier of this program at the Grok issuer.
inline constexpr std::string_view kClientId = "b1a00492-073a-4a3f-a7a9-3c5e3a1f8c2d";
// Lifetime assumed when a token answer gives no usable "expires_in".
inline constexpr std::uint64_t kDefaultLifetimeSeconds = 21600;
// Tokens count as due this long before the time the issuer gave.
inline constexpr std::uint64_t kExpiryMarginSeconds = 300;

struct GrokTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> account_id;
  std::optional<std::string> email;
  std::uint64_t expires_at = 0;  // Unix seconds

  // True once now + 300 s has reached `expires_at`.
  bool is_expired() const;
  bool is_expired_at(std::uint64_t now) const;

  bool operator==(const GrokTokens&) const = default;

  // The stored JSON form: all six keys in field order, absent values as null.
  static const tavrin_platform::record::Spec<GrokTokens>& record_spec();
};

// The OAuth endpoints of one Grok issuer.
struct Endpoints {
  std::string issuer;  // absolute URL without a trailing "/"

  // The endpoints of `issuer` with every trailing "/" removed.
  static Endpoints at(std::string_view issuer);
  // The endpoints of the default issuer.
  static Endpoints xai();

  std::string authorize() const;  // "{issuer}/oauth2/authorize"
  std::string token() const;      // "{issuer}/oauth2/token"
  std::string revoke() const;     // "{issuer}/oauth2/revoke"
  std::string userinfo() const;   // "{issuer}/oauth2/userinfo"
};

// The claims of a token (see token_exchange::jwt_claims).
std::optional<tavrin_platform::Json> jwt_claims(std::string_view token);

// Renews tokens with the refresh-token grant at `endpoints.token()`. A
// failure to send or to get an answer is "Token refresh failed: {}"; the
// answer is read by `tokens_from_response` with `refresh_token` as the
// fallback.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> refresh(tavrin_platform::http::Client& client,
                                                                    Endpoints endpoints,
                                                                    std::string refresh_token,
                                                                    tavrin_platform::CancellationToken cancel = {});

// Reads a token endpoint's answer into tokens: a refused request is
// "{status}: {description}" (with the subscription sentence for 403 or
// subscription wording); a success needs "access_token", and a refresh token
// of its own or the fallback. Account id and e-mail come from the claims of
// the id token, else of the access token.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> tokens_from_response(
    tavrin_platform::http::Response response, std::optional<std::string> fallback_refresh_token);

}  // namespace tavrin_provider_auth::grok
