// The ChatGPT browser sign-in: PKCE, the fixed-port loopback callback and
// the code exchange at the ChatGPT sign-in issuer.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/browser_opener.hpp"
#include "provider-auth/chatgpt_callback.hpp"
#include "provider-auth/chatgpt_tokens.hpp"
#include "platform/pkce.hpp"

namespace tavrin_provider_auth::chatgpt {

inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::chrono::seconds kSignInLimit{300};
inline constexpr std::chrono::milliseconds kPauseBeforeBrowser{50};

// Where the sign-in goes. The program always uses the defaults; tests
// point it at a loopback issuer and a free port.
struct Setup {
  Endpoints endpoints = Endpoints::openai();
  std::uint16_t port = kCallbackPort;
};

std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Setup& setup = {});

// POSTs the authorization code to the token endpoint ("Token request
// failed: {}" when no answer arrives).
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::http::Response>> exchange_code(
    tavrin_platform::http::Client& client, std::string code, std::string verifier, const Setup& setup = {},
    tavrin_platform::CancellationToken cancel = {});

// The whole sign-in. `cancel` ends it with "Sign-in cancelled"; every way
// out closes the callback listener before this returns.
tavrin_platform::Task<tavrin_platform::Result<ChatGptTokens>> login(tavrin_platform::http::Client& client,
                                                                     std::chrono::milliseconds limit,
                                                                     BrowserOpener open,
                                                                     tavrin_platform::CancellationToken cancel = {},
                                                                     Setup setup = {});

}  // namespace tavrin_provider_auth::chatgpt
