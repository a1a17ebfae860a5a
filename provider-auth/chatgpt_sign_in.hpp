// The ChatGPT browser sign-in's configuration: its issuer, client, scope,
// the fixed-port callback with its routing, and how its token answers name
// the account. The machinery is shared with the other browser sign-ins
// (token_record, token_renewal, loopback_callback, browser_sign_in).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/pkce.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/browser_opener.hpp"
#include "provider-auth/browser_sign_in.hpp"
#include "provider-auth/loopback_callback.hpp"
#include "provider-auth/token_exchange.hpp"
#include "provider-auth/token_record.hpp"
#include "provider-auth/token_renewal.hpp"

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

inline constexpr std::string_view kScope = "openid profile email offline_access";
inline constexpr std::chrono::seconds kSignInLimit{300};
inline constexpr std::chrono::milliseconds kPauseBeforeBrowser{50};

// The callback listener: a fixed port on 127.0.0.1, one connection at a
// time. Each connection gets 30 seconds to send its request head, so an
// idle connection (a browser's preconnect) cannot hold back the real
// callback.
inline constexpr std::uint16_t kCallbackPort = 1455;
inline constexpr std::size_t kRequestBufferBytes = 8192;
inline constexpr std::chrono::seconds kConnectionDeadline{30};
// The whole answer to anything but the callback path.
inline constexpr std::string_view kNotFoundResponse = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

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

// Where the sign-in goes. The program always uses the defaults; tests
// point it at a loopback issuer and a free port.
struct Setup {
  Endpoints endpoints = Endpoints::openai();
  std::uint16_t port = kCallbackPort;
};

// The configuration the shared sign-in machinery reads.
struct Provider {
  // Every ChatGPT sign-in names its account; the stored record needs it.
  using AccountId = std::string;
  using Endpoints = chatgpt::Endpoints;
  static constexpr std::string_view kRecordName = "ChatGptTokens";
  static constexpr std::string_view kClientId = chatgpt::kClientId;
  static constexpr std::string_view kScope = chatgpt::kScope;
  static constexpr std::uint64_t kDefaultLifetimeSeconds = chatgpt::kDefaultLifetimeSeconds;
  static constexpr std::uint64_t kExpiryMarginSeconds = chatgpt::kExpiryMarginSeconds;
  static constexpr bool kAcceptsJson = false;
  // A body that is not JSON is unreadable, whatever the status.
  static constexpr bool kStrictAnswer = true;
  // An empty "refresh_token" is a refresh token.
  static constexpr bool kEmptyRefreshTokenIsNone = false;
  // Every answer carries its refresh token, a renewal's too.
  static constexpr bool kRenewalKeepsRefreshToken = false;
  // The account comes from each answer's claims.
  static constexpr bool kRenewalKeepsKnownIdentity = false;
  // The listener binds only when the wait starts (a port already taken is
  // then the wait's outcome, the browser opened all the same); the pause
  // gives it the time to.
  static constexpr std::chrono::milliseconds kPauseBeforeBrowser = chatgpt::kPauseBeforeBrowser;
  static constexpr bool kAsksUserinfo = false;
  // Query pairs of the authorize URL after the challenge method and before
  // the state, and after the state.
  static const tavrin_platform::url::QueryPairs& authorize_pairs_before_state();
  static const tavrin_platform::url::QueryPairs& authorize_pairs_after_state();

  // No wording beyond the issuer's.
  static std::string refusal_note(int status, const std::string& description);
  // The "chatgpt_account_id" of the auth claim, else the top-level one;
  // "Sign-in token carries no ChatGPT account id" without either.
  static tavrin_platform::Result<std::string> account_of(const std::optional<tavrin_platform::Json>& claims);
  // The listener on `port` (nothing is bound before the wait).
  static tavrin_platform::Result<PendingCallback> listen(tavrin_platform::Executor ex, std::uint16_t port);
};

using ChatGptTokens = SignInTokens<Provider>;

// The claims of a token (see token_exchange::jwt_claims).
using token_exchange::jwt_claims;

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

// ---- the callback

using loopback::Outcome;
using loopback::Reply;

// "http://localhost:{port}/auth/callback".
std::string redirect_uri(std::uint16_t port = kCallbackPort);

// What the listener answers to one request: anything whose target does not
// start with "/auth/callback" is the bare 404; a callback with an error, a
// foreign state or no code gets the failure page, and ends the wait with
// "Sign-in was denied: {}" (the last error) or "Sign-in state mismatch"
// (without a code, the wait goes on).
Reply respond(std::string_view request_text, std::string_view expected_state);

// Binds 127.0.0.1 on `port` ("Cannot listen on port {}: {}") and serves
// connections until an outcome, the limit ("Timed out waiting for the
// browser") or `stop` ("Sign-in cancelled"). The listener is closed when
// this returns.
tavrin_platform::Task<Outcome> wait_on_port(std::uint16_t port, std::string expected_state,
                                            std::chrono::milliseconds limit, tavrin_platform::CancellationToken stop);

// ---- the sign-in

std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Setup& setup = {});

// The whole sign-in. `cancel` ends it with "Sign-in cancelled"; every way
// out closes the callback listener before this returns.
tavrin_platform::Task<tavrin_platform::Result<ChatGptTokens>> login(tavrin_platform::http::Client& client,
                                                                     std::chrono::milliseconds limit,
                                                                     BrowserOpener open,
                                                                     tavrin_platform::CancellationToken cancel = {},
                                                                     Setup setup = {});

}  // namespace tavrin_provider_auth::chatgpt
