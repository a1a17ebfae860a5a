/*
 * Carries a Grok sign-in from the first random values to a finished token record. The listener is
 * bound first because its port is part of the redirect URI, which goes into the authorize URL and
 * again into the code exchange. One PKCE flow supplies the challenge and state for the URL and
 * later the verifier for the exchange. Errors up to the token answer end the sign-in, whereas a
 * failed identity lookup only leaves fields empty.
 */
#include "provider-auth/grok_login.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/grok_callback.hpp"
#include "provider-auth/sign_in_wait.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth::grok {

namespace http = tavrin_platform::http;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// Userinfo answers are small; anything larger is not one.
constexpr std::size_t kMaxUserinfoBytes = 256 * 1024;

Error sign_in_cancelled() { return Error{std::string(kSignInCancelled)}; }

}  // namespace

// Only the challenge travels through the browser; the verifier stays in the process until the code
// exchange. The state comes back in the redirect and is compared there.
std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Endpoints& endpoints, std::string_view redirect_uri) {
  return endpoints.authorize() + "?" +
         tavrin_platform::url::build_query({{"response_type", "code"},
                      {"client_id", kClientId},
                      {"redirect_uri", redirect_uri},
                      {"scope", kScope},
                      {"code_challenge", flow.challenge},
                      {"code_challenge_method", "S256"},
                      {"state", flow.state},
                      {"referrer", kReferrer}});
}

Task<Result<http::Response>> exchange_code(http::Client& client, const Endpoints& endpoints, std::string code,
                                           std::string redirect_uri, std::string verifier, CancellationToken cancel) {
  // Named first: g++ 12 mishandles a braced list inside a co_await expression.
  std::vector<token_exchange::FormField> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", std::move(code));
  // Must be the same string as in the authorize URL, since an OAuth token endpoint compares the
  // two.
  fields.emplace_back("redirect_uri", std::move(redirect_uri));
  fields.emplace_back("client_id", std::string(kClientId));
  fields.emplace_back("code_verifier", std::move(verifier));
  std::string url = endpoints.token();
  auto sent = co_await token_exchange::post_form(client, std::move(url), std::move(fields), true, cancel);
  // Only a failed send becomes an error here. A refusal with an HTTP status is passed on as a
  // response for the token reader to interpret.
  if (!sent) co_return Error{"Token request failed: " + sent.message()};
  co_return std::move(*sent);
}

Task<void> fill_identity(http::Client& client, const Endpoints& endpoints, GrokTokens& tokens,
                         CancellationToken cancel) {
  // With both fields known there is nothing to ask, so no request is sent.
  if (tokens.account_id && tokens.email) co_return;
  http::Request request;
  request.url = endpoints.userinfo();
  request.header("Authorization", "Bearer " + tokens.access_token).header("Accept", "application/json");
  std::optional<tavrin_platform::Json> info;
  try {
    http::Response response = co_await client.send(std::move(request), cancel);
    if (response.status() < 200 || response.status() > 299) co_return;
    const std::string body = co_await response.read_all(kMaxUserinfoBytes);
    info = tavrin_platform::parse_json(body);
  } catch (const std::exception&) {
    co_return;  // the record is stored without what userinfo would have added
  }
  // A JSON array or string has no members to look up, so it counts as no information.
  if (!info->is_object()) co_return;
  if (!tokens.account_id) tokens.account_id = token_exchange::string_member(*info, "sub");
  if (!tokens.email) {
    // The first member that yields a string wins: an answer with only "preferred_username" and
    // "name" stores the former. An e-mail already present is not replaced.
    for (const char* key : {"email", "preferred_username", "name"}) {
      if (auto value = token_exchange::string_member(*info, key)) {
        tokens.email = std::move(value);
        break;
      }
    }
  }
}

Task<Result<GrokTokens>> login(http::Client& client, Endpoints endpoints, std::chrono::milliseconds limit,
                               BrowserOpener open, CancellationToken cancel) {
  const tavrin_platform::PkceFlow flow = tavrin_platform::PkceFlow::create();
  auto ex = co_await boost::asio::this_coro::executor;
  auto callback = Callback::bind(ex);
  if (!callback) co_return Error{"Cannot listen for the sign-in callback: " + callback.message()};
  const std::string redirect_uri = callback->redirect_uri();
  const std::string url = authorize_url(flow, endpoints, redirect_uri);

  // The lambda refers to the listener, the flow and the limit in this coroutine's frame, so they
  // are declared before the wait and outlive it. It moves the listener out, so it can run only
  // once.
  SignInWait waiting(ex, cancel, [&](CancellationToken stop) {
    return Callback::wait(std::move(*callback), flow.state, limit, std::move(stop));
  });
  // No pause before opening: the listener is already bound.
  auto code = co_await waiting.open_and_wait(open, url, cancel);
  if (!code) co_return code.error();

  auto reply = co_await exchange_code(client, endpoints, std::move(*code), redirect_uri, flow.verifier, cancel);
  // Checked before the reply, so a cancelled exchange reports the cancellation and not the request
  // error it caused.
  if (cancel.is_cancelled()) co_return sign_in_cancelled();
  if (!reply) co_return reply.error();
  // A first sign-in has no earlier refresh token to fall back on.
  auto tokens = co_await tokens_from_response(std::move(*reply), std::nullopt);
  if (cancel.is_cancelled()) co_return sign_in_cancelled();
  if (!tokens) co_return tokens.error();
  co_await fill_identity(client, endpoints, *tokens, cancel);
  // The identity lookup swallows its failures, so without this check a cancellation during it
  // would still return tokens.
  if (cancel.is_cancelled()) co_return sign_in_cancelled();
  co_return std::move(*tokens);
}

}  // namespace tavrin_provider_auth::grok
