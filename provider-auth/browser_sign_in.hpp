// The browser sign-in, one flow for every provider that signs in that way:
// PKCE, a loopback callback, the browser opened at the issuer's authorize
// page, the code exchanged at the token endpoint and read into tokens.
// Knows nothing of the application: it is given an HTTP client, the
// issuer, a time limit and a browser opener. What differs by provider is
// its configuration (see chatgpt_sign_in.hpp, grok_sign_in.hpp):
//   Provider::listen(ex, port)     the callback listener and its redirect URI
//   Provider::kPauseBeforeBrowser  a pause after the listener starts waiting
//   Provider::kAsksUserinfo        whether Provider::fill_identity completes
//                                  the tokens afterwards
//   Provider::kClientId, kScope, kAcceptsJson, authorize_pairs_*_state()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/pkce.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/browser_opener.hpp"
#include "provider-auth/loopback_callback.hpp"
#include "provider-auth/token_record.hpp"

namespace tavrin_provider_auth {

// A callback listener ready to wait: the redirect URI it answers at, and
// the wait itself (called once, with the expected state, the limit and the
// token that stops it).
struct PendingCallback {
  std::string redirect_uri;
  std::function<tavrin_platform::Task<loopback::Outcome>(std::string expected_state, std::chrono::milliseconds limit,
                                                         tavrin_platform::CancellationToken stop)>
      wait;
};

// The authorize endpoint with the sign-in's query: response type, client,
// redirect URI, scope, challenge and its method, `before_state`, the state,
// `after_state`.
std::string authorize_url(std::string_view authorize_endpoint, const tavrin_platform::PkceFlow& flow,
                          std::string_view client_id, std::string_view redirect_uri, std::string_view scope,
                          const tavrin_platform::url::QueryPairs& before_state,
                          const tavrin_platform::url::QueryPairs& after_state);

// POSTs the authorization code to `token_url` ("Token request failed: {}"
// when no answer arrives).
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::http::Response>> exchange_code(
    tavrin_platform::http::Client& client, std::string token_url, std::string code, std::string redirect_uri,
    std::string_view client_id, std::string verifier, bool accept_json, tavrin_platform::CancellationToken cancel);

// The whole sign-in, the callback listening on `port` (0: the system
// chooses, where the provider allows). `cancel` ends it with "Sign-in
// cancelled"; every way out closes the callback listener before this
// returns.
template <class Provider>
tavrin_platform::Task<tavrin_platform::Result<SignInTokens<Provider>>> browser_sign_in(
    tavrin_platform::http::Client& client, typename Provider::Endpoints endpoints, std::uint16_t port,
    std::chrono::milliseconds limit, BrowserOpener open, tavrin_platform::CancellationToken cancel);

}  // namespace tavrin_provider_auth
