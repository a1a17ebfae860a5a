// The tokens of a ChatGPT sign-in and their renewal at the ChatGPT sign-in
// issuer's token endpoint.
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

namespace tavrin_provider_auth::chatgpt {

// The ChatGPT sign-in issuer (an HTTPS origin without a path).
inline constexpr std::string_view kDefaultIssuer = "https://auth.openai.com";
// The public OAuth client identifier of the ChatGPT sign-in.
inline constexpr std::string_view kClientId = "app_EMoamEEZ73f0CkXaXp7hrann";
// The claim under which the issuer places its authentication details (an
// object holding "chatgpt_account_id").
inline constexpr std::string_view kAuthClaim = "https://api.openai.com/auth";
// Lifetime assumed when a token answer gives no usable "expires_in".
inline constexpr std::uint64_t kDefaultLifetimeSeconds = 3600;
// Tokens count as due this long before the time the issuer gave.
inline constexpr std::uint64_t kExpiryMarginSeconds = 60;

struct ChatGptTokens {
  std::string access_token;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::string account_id;
  std::optional<std::string> email;
  std::uint64_t expires_at = 0;  // Unix seconds

  // True once now + 60 s has reached `expires_at`.
  bool is_expired() const;
  bool is_expired_at(std::uint64_t now) const;

  bool operator==(const ChatGptTokens&) const = default;

  // The stored JSON form: all six keys in field order, absent values as null.
  static const tavrin_platform::record::Spec<ChatGptTokens>& record_spec();
};

// The OAuth endpoints of the ChatGPT sign-in issuer. Only tests use another
// issuer than the default one.
struct Endpoints {
  std::string issuer;  // absolute URL without a trailing "/"

  // The endpoints of `issuer` with every trailing "/" removed.
  static Endpoints at(std::string_view issuer);
  // The endpoints of the ChatGPT sign-in issuer.
  static Endpoints openai();

  std::string authorize() const;  // "{issuer}/oauth/authorize"
  std::string token() const;      // "{issuer}/oauth/token"
};

// The claims of a token (see token_exchange::jwt_claims).
std::optional<tavrin_platform::Json> jwt_claims(std::string_view token);

// Renews tokens with the refresh-token grant at the token endpoint (of the
// default issuer, or of `endpoints`). A failure to send or to get an answer
// is "Token refresh failed: {}"; the answer is read by `tokens_from_response`.
tavrin_platform::Task<tavrin_platform::Result<ChatGptTokens>> refresh(tavrin_platform::http::Client& client,
                                                                       std::string refresh_token,
                                                                       tavrin_platform::CancellationToken cancel = {});
tavrin_platform::Task<tavrin_platform::Result<ChatGptTokens>> refresh(tavrin_platform::http::Client& client,
                                                                       Endpoints endpoints,
                                                                       std::string refresh_token,
                                                                       tavrin_platform::CancellationToken cancel = {});

// Reads a token endpoint's answer into tokens: a body that is not JSON is
// "Token response unreadable: {}" whatever the status; a refused request is
// "{status}: {description}"; a success needs "access_token", "refresh_token"
// and a ChatGPT account id in the claims of the id token (else of the
// access token).
tavrin_platform::Task<tavrin_platform::Result<ChatGptTokens>> tokens_from_response(
    tavrin_platform::http::Response response);

}  // namespace tavrin_provider_auth::chatgpt
