// Reading a token endpoint's answer into a sign-in's tokens, and renewing
// tokens with the refresh-token grant: one path for every browser sign-in,
// steered by the provider's configuration (see token_record.hpp; the members
// used here are listed beside each function).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/token_record.hpp"

namespace tavrin_provider_auth {

// Reads a token endpoint's answer. With Provider::kStrictAnswer a body that
// is not JSON is "Token response unreadable: {}" whatever the status;
// otherwise it reads as no answer at all. A refused request is "{status}:
// {description}{Provider::refusal_note(status, description)}". A success
// needs "access_token" and a refresh token: the answer's own (an empty one
// counts only without Provider::kEmptyRefreshTokenIsNone), else
// `fallback_refresh_token`, else "Token response has no refresh_token".
// Without "expires_in" the lifetime is Provider::kDefaultLifetimeSeconds.
// The account (Provider::account_of) and the e-mail come from the claims of
// the id token, else of the access token.
template <class Provider>
tavrin_platform::Task<tavrin_platform::Result<SignInTokens<Provider>>> read_token_answer(
    tavrin_platform::http::Response response, std::optional<std::string> fallback_refresh_token);

// The same reading of an answer already received: its status and body.
template <class Provider>
tavrin_platform::Result<SignInTokens<Provider>> tokens_from_answer(int status, std::string_view body,
                                                                   std::optional<std::string> fallback_refresh_token);

// Renews tokens with the refresh-token grant at `token_url` for
// Provider::kClientId (asking for JSON with Provider::kAcceptsJson). A
// failure to send or to get an answer is "Token refresh failed: {}"; the
// answer is read by `read_token_answer`, with the sent refresh token as the
// fallback when Provider::kRenewalKeepsRefreshToken.
template <class Provider>
tavrin_platform::Task<tavrin_platform::Result<SignInTokens<Provider>>> renew_tokens(
    tavrin_platform::http::Client& client, std::string token_url, std::string refresh_token,
    tavrin_platform::CancellationToken cancel);

}  // namespace tavrin_provider_auth
