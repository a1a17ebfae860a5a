// The Grok browser sign-in: PKCE, the loopback callback, the code exchange
// at the issuer and the identity lookup. Knows nothing of the application:
// it is given an HTTP client, the issuer, a time limit and a browser opener.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/browser_opener.hpp"
#include "provider-auth/grok_tokens.hpp"
#include "platform/pkce.hpp"

namespace tavrin_provider_auth::grok {

inline constexpr std::string_view kScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kReferrer = "tavrin";
inline constexpr std::chrono::seconds kSignInLimit{300};

// The issuer's authorize endpoint with the sign-in's query.
std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Endpoints& endpoints, std::string_view redirect_uri);

// POSTs the authorization code to the token endpoint ("Token request
// failed: {}" when no answer arrives).
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::http::Response>> exchange_code(
    tavrin_platform::http::Client& client, const Endpoints& endpoints, std::string code, std::string redirect_uri,
    std::string verifier, tavrin_platform::CancellationToken cancel = {});

// Completes a missing account id or e-mail from the userinfo endpoint;
// any failure there leaves the record as it is.
tavrin_platform::Task<void> fill_identity(tavrin_platform::http::Client& client, const Endpoints& endpoints,
                                          GrokTokens& tokens, tavrin_platform::CancellationToken cancel = {});

// The whole sign-in. `cancel` ends it with "Sign-in cancelled"; every way
// out closes the callback listener before this returns.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> login(tavrin_platform::http::Client& client,
                                                                  Endpoints endpoints,
                                                                  std::chrono::milliseconds limit,
                                                                  BrowserOpener open,
                                                                  tavrin_platform::CancellationToken cancel = {});

}  // namespace tavrin_provider_auth::grok
