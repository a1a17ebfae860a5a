/*
 * Runs a browser sign-in from the authorize page to the tokens, with the provider's differences
 * supplied by a template parameter. One PKCE flow ties the steps together: its challenge and state
 * go into the URL, the state is expected back by the callback, and its verifier goes out with the
 * code. The listener comes first because the URL needs its redirect URI, and the wait starts
 * before the browser opens so that a quick redirect finds it. Failures travel back as Result
 * values, and cancellation is checked again after each network step.
 */
#include "provider-auth/browser_sign_in.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/runtime.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "provider-auth/sign_in_wait.hpp"
#include "provider-auth/token_exchange.hpp"
#include "provider-auth/token_renewal.hpp"

namespace tavrin_provider_auth {

namespace http = tavrin_platform::http;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {
Error sign_in_was_cancelled() { return Error{std::string(kSignInCancelled)}; }
}  // namespace

std::string authorize_url(std::string_view authorize_endpoint, const tavrin_platform::PkceFlow& flow,
                          std::string_view client_id, std::string_view redirect_uri, std::string_view scope,
                          const tavrin_platform::url::QueryPairs& before_state,
                          const tavrin_platform::url::QueryPairs& after_state) {
  // The pairs are views into the arguments, which is enough because build_query copies them into
  // the result before this returns. The endpoint must not carry a query of its own, since "?" is
  // always added.
  tavrin_platform::url::QueryPairs pairs{{"response_type", "code"},
                                         {"client_id", client_id},
                                         {"redirect_uri", redirect_uri},
                                         {"scope", scope},
                                         {"code_challenge", flow.challenge},
                                         {"code_challenge_method", "S256"}};
  pairs.insert(pairs.end(), before_state.begin(), before_state.end());
  pairs.emplace_back("state", flow.state);
  pairs.insert(pairs.end(), after_state.begin(), after_state.end());
  return std::string(authorize_endpoint) + "?" + tavrin_platform::url::build_query(pairs);
}

// The coroutine keeps `client` by reference and `client_id` as a view, so what they refer to must
// outlive the task's use of them.
Task<Result<http::Response>> exchange_code(http::Client& client, std::string token_url, std::string code,
                                           std::string redirect_uri, std::string_view client_id, std::string verifier,
                                           bool accept_json, CancellationToken cancel) {
  // Named first: g++ 12 mishandles a braced list inside a co_await expression.
  std::vector<token_exchange::FormField> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", std::move(code));
  // OAuth requires the same redirect URI that the authorize request carried, so the caller passes
  // the listener's value both times.
  fields.emplace_back("redirect_uri", std::move(redirect_uri));
  fields.emplace_back("client_id", std::string(client_id));
  fields.emplace_back("code_verifier", std::move(verifier));
  auto sent = co_await token_exchange::post_form(client, std::move(token_url), std::move(fields), accept_json, cancel);
  if (!sent) co_return Error{"Token request failed: " + sent.message()};
  co_return std::move(*sent);
}

template <class Provider>
Task<Result<SignInTokens<Provider>>> browser_sign_in(http::Client& client, typename Provider::Endpoints endpoints,
                                                     std::uint16_t port, std::chrono::milliseconds limit,
                                                     BrowserOpener open, CancellationToken cancel) {
  const tavrin_platform::PkceFlow flow = tavrin_platform::PkceFlow::create();
  auto ex = co_await boost::asio::this_coro::executor;
  auto callback = Provider::listen(ex, port);
  if (!callback) co_return callback.error();
  const std::string url =
      authorize_url(endpoints.authorize(), flow, Provider::kClientId, callback->redirect_uri, Provider::kScope,
                    Provider::authorize_pairs_before_state(), Provider::authorize_pairs_after_state());

  // The lambda captures the flow, the callback and the limit by reference. All of them live in
  // this coroutine's frame, and `waiting` is declared after the two locals, so it is destroyed
  // before them.
  SignInWait waiting(ex, cancel, [&](CancellationToken stop) {
    return callback->wait(flow.state, limit, std::move(stop));
  });
  if constexpr (Provider::kPauseBeforeBrowser.count() > 0) {
    co_await tavrin_platform::sleep_for(Provider::kPauseBeforeBrowser, cancel);
  }
  // The browser opens even when a listener bound at the wait's start could
  // not bind; that failure is the wait's outcome.
  auto code = co_await waiting.open_and_wait(open, url, cancel);
  if (!code) co_return code.error();

  // The code is moved, as it is used once; the verifier is copied out of the const flow.
  auto reply = co_await exchange_code(client, endpoints.token(), std::move(*code), callback->redirect_uri,
                                      Provider::kClientId, flow.verifier, Provider::kAcceptsJson, cancel);
  // Checked before the reply's own error, so a request that failed because of the cancellation is
  // reported as cancelled and not as "Token request failed".
  if (cancel.is_cancelled()) co_return sign_in_was_cancelled();
  if (!reply) co_return reply.error();
  auto tokens = co_await read_token_answer<Provider>(std::move(*reply), std::nullopt);
  // A cancellation that arrives while the answer is being read wins even over good tokens, which
  // are then dropped.
  if (cancel.is_cancelled()) co_return sign_in_was_cancelled();
  if constexpr (Provider::kAsksUserinfo) {
    // The identity step works on the tokens themselves, so a failed read has to leave first.
    // Without that step the error simply travels out in `tokens`.
    if (!tokens) co_return tokens.error();
    co_await Provider::fill_identity(client, endpoints, *tokens, cancel);
    if (cancel.is_cancelled()) co_return sign_in_was_cancelled();
  }
  co_return tokens;
}

// The template's body is visible only in this source file, so each provider needs an explicit
// instantiation here for callers elsewhere to link. A new provider adds its own.
template Task<Result<SignInTokens<chatgpt::Provider>>> browser_sign_in<chatgpt::Provider>(
    http::Client&, chatgpt::Endpoints, std::uint16_t, std::chrono::milliseconds, BrowserOpener, CancellationToken);
template Task<Result<SignInTokens<grok::Provider>>> browser_sign_in<grok::Provider>(
    http::Client&, grok::Endpoints, std::uint16_t, std::chrono::milliseconds, BrowserOpener, CancellationToken);

}  // namespace tavrin_provider_auth
