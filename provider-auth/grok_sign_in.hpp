// The Grok browser sign-in's configuration: its issuer with its OAuth
// endpoints, client, scope, the callback's routing (a system-chosen port,
// CORS for the issuer's account pages) and the identity lookup at userinfo.
// The machinery is shared with the other browser sign-ins (token_record,
// token_renewal, loopback_callback, browser_sign_in).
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

namespace tavrin_provider_auth::grok {

// The default issuer of Grok sign-ins (an HTTPS origin without a path).
inline constexpr std::string_view kDefaultIssuer = "https://auth.x.ai";
// The public OAuth client identifier of this program at the Grok issuer.
inline constexpr std::string_view kClientId = "b1a00492-073a-4a3f-a7a9-3c5e3a1f8c2d";
// Lifetime assumed when a token answer gives no usable "expires_in".
inline constexpr std::uint64_t kDefaultLifetimeSeconds = 21600;
// Tokens count as due this long before the time the issuer gave.
inline constexpr std::uint64_t kExpiryMarginSeconds = 300;

inline constexpr std::string_view kScope = "openid profile email offline_access grok-cli:access api:access";
inline constexpr std::string_view kReferrer = "tavrin";
inline constexpr std::chrono::seconds kSignInLimit{300};

// The web origin of the account pages that finish the sign-in in the
// browser; the only origin answered with CORS headers.
inline constexpr std::string_view kSignInOrigin = "https://accounts.x.ai";
inline constexpr std::size_t kHeadBufferBytes = 16384;
inline constexpr std::chrono::seconds kConnectionDeadline{30};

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

struct Provider;
using GrokTokens = SignInTokens<Provider>;

// The configuration the shared sign-in machinery reads.
struct Provider {
  // A sign-in need not name its account.
  using AccountId = std::optional<std::string>;
  using Endpoints = grok::Endpoints;
  static constexpr std::string_view kRecordName = "GrokTokens";
  static constexpr std::string_view kClientId = grok::kClientId;
  static constexpr std::string_view kScope = grok::kScope;
  static constexpr std::uint64_t kDefaultLifetimeSeconds = grok::kDefaultLifetimeSeconds;
  static constexpr std::uint64_t kExpiryMarginSeconds = grok::kExpiryMarginSeconds;
  static constexpr bool kAcceptsJson = true;
  // An answer that is not JSON reads as no answer (its status then speaks).
  static constexpr bool kStrictAnswer = false;
  // An empty "refresh_token" counts as none.
  static constexpr bool kEmptyRefreshTokenIsNone = true;
  // The issuer may leave the refresh token out of a renewal's answer.
  static constexpr bool kRenewalKeepsRefreshToken = true;
  // A renewal whose answer does not name the account keeps the account id
  // and e-mail the old tokens had (for the token source).
  static constexpr bool kRenewalKeepsKnownIdentity = true;
  // No pause before opening: the listener is already bound.
  static constexpr std::chrono::milliseconds kPauseBeforeBrowser{0};
  static constexpr bool kAsksUserinfo = true;
  static const tavrin_platform::url::QueryPairs& authorize_pairs_before_state();
  static const tavrin_platform::url::QueryPairs& authorize_pairs_after_state();

  // The subscription sentence for 403 or subscription wording.
  static std::string refusal_note(int status, const std::string& description);
  // The "sub" claim, when there is one.
  static tavrin_platform::Result<std::optional<std::string>> account_of(
      const std::optional<tavrin_platform::Json>& claims);
  // Binds the callback now, on a system-chosen port ("Cannot listen for the
  // sign-in callback: {}").
  static tavrin_platform::Result<PendingCallback> listen(tavrin_platform::Executor ex, std::uint16_t port);
  // Completes a missing account id or e-mail from the userinfo endpoint;
  // any failure there leaves the record as it is.
  static tavrin_platform::Task<void> fill_identity(tavrin_platform::http::Client& client, const Endpoints& endpoints,
                                                   GrokTokens& tokens, tavrin_platform::CancellationToken cancel);
};

// The claims of a token (see token_exchange::jwt_claims).
using token_exchange::jwt_claims;

// Renews tokens with the refresh-token grant at `endpoints.token()`. A
// failure to send or to get an answer is "Token refresh failed: {}"; the
// answer is read by `tokens_from_response` with `refresh_token` as the
// fallback.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> refresh(tavrin_platform::http::Client& client,
                                                                    Endpoints endpoints, std::string refresh_token,
                                                                    tavrin_platform::CancellationToken cancel = {});

// Reads a token endpoint's answer into tokens: a refused request is
// "{status}: {description}" (with the subscription sentence for 403 or
// subscription wording); a success needs "access_token", and a refresh token
// of its own or the fallback. Account id and e-mail come from the claims of
// the id token, else of the access token.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> tokens_from_response(
    tavrin_platform::http::Response response, std::optional<std::string> fallback_refresh_token);

// ---- the callback

using loopback::Outcome;
using loopback::Reply;

// The parsed head of one request.
struct Head {
  std::string method;
  std::string target;  // path and query as sent
  std::optional<std::string> origin;
  std::optional<std::string> access_control_request_method;
};

// Lines split at LF (one CR before each dropped); the request line gives
// the method and target, then headers up to the first empty line (names
// trimmed and ASCII-lower-cased, values trimmed, a later one wins). None
// without a request line of at least two words.
std::optional<Head> parse_head(std::string_view text);

// Exactly "/callback", or "/callback?" followed by a query.
bool is_callback_path(std::string_view target);

// A whole page answer; with `cors`, the Access-Control-Allow-Origin and
// Vary lines for the sign-in origin.
std::string html_response(std::string_view status, std::string_view body, bool cors);
// The 204 answer to an allowed CORS preflight.
std::string preflight_response();

// The outcome of a callback target's query: the code, or "Sign-in was
// denied: {}", "Sign-in state mismatch", "The callback carried no
// authorization code".
Outcome callback_outcome(std::string_view target, std::string_view expected_state);

// What the server answers to one request head, and the outcome it sends
// (only a callback sends one).
Reply respond(std::string_view head_text, std::string_view expected_state);

// The bound listener. Move-only.
class Callback {
 public:
  // Binds 127.0.0.1 with port 0; the failure is the I/O error's text.
  static tavrin_platform::Result<Callback> bind(tavrin_platform::Executor ex);

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}/callback".
  std::string redirect_uri() const;

  // Serves connections, each by its own task, until the first outcome, for
  // at most `limit` ("Timed out waiting for the browser"), or until `stop`
  // fires ("Sign-in cancelled"); "The sign-in callback closed" when
  // accepting fails before any outcome. The listener is closed when this
  // returns.
  static tavrin_platform::Task<Outcome> wait(Callback callback, std::string expected_state,
                                             std::chrono::milliseconds limit, tavrin_platform::CancellationToken stop);

 private:
  explicit Callback(loopback::CallbackListener listener) : listener_(std::move(listener)) {}
  loopback::CallbackListener listener_;
};

// ---- the sign-in

// The issuer's authorize endpoint with the sign-in's query.
std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Endpoints& endpoints,
                          std::string_view redirect_uri);

// The whole sign-in. `cancel` ends it with "Sign-in cancelled"; every way
// out closes the callback listener before this returns.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> login(tavrin_platform::http::Client& client,
                                                                  Endpoints endpoints,
                                                                  std::chrono::milliseconds limit,
                                                                  BrowserOpener open,
                                                                  tavrin_platform::CancellationToken cancel = {});

}  // namespace tavrin_provider_auth::grok
