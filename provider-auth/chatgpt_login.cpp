/*
 * Runs the browser sign-in from start to finish: it opens the authorize URL, waits for the code on
 * the loopback port and trades it for tokens. login creates one PKCE flow whose challenge and
 * state go into authorize_url, while its verifier is kept back until exchange_code. The same Setup
 * goes to each of these steps, so the port listened on and the redirect URI sent agree.
 */
#include "provider-auth/chatgpt_login.hpp"

#include <boost/asio/this_coro.hpp>

#include "platform/runtime.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/sign_in_wait.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth::chatgpt {

namespace http = tavrin_platform::http;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {
Error cancelled() { return Error{std::string(kSignInCancelled)}; }
}  // namespace

std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Setup& setup) {
  const std::string redirect = redirect_uri(setup.port);
  return setup.endpoints.authorize() + "?" +
         tavrin_platform::url::build_query({{"response_type", "code"},
                      {"client_id", kClientId},
                      {"redirect_uri", redirect},
                      {"scope", kScope},
                      {"code_challenge", flow.challenge},
                      {"code_challenge_method", "S256"},
                      {"id_token_add_organizations", "true"},
                      {"codex_cli_simplified_flow", "true"},
                      {"state", flow.state}});
}

Task<Result<http::Response>> exchange_code(http::Client& client, std::string code, std::string verifier,
                                           const Setup& setup, CancellationToken cancel) {
  // Named first: g++ 12 mishandles a braced list inside a co_await expression.
  std::vector<token_exchange::FormField> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", std::move(code));
  // Must equal the redirect_uri of the authorize request, or the issuer refuses the code; both are
  // built from setup.port.
  fields.emplace_back("redirect_uri", redirect_uri(setup.port));
  fields.emplace_back("client_id", std::string(kClientId));
  fields.emplace_back("code_verifier", std::move(verifier));
  std::string url = setup.endpoints.token();
  auto sent = co_await token_exchange::post_form(client, std::move(url), std::move(fields), false, cancel);
  // Covers only a request that got no answer; an HTTP refusal is passed back as a response for
  // tokens_from_response to judge.
  if (!sent) co_return Error{"Token request failed: " + sent.message()};
  co_return std::move(*sent);
}

Task<Result<ChatGptTokens>> login(http::Client& client, std::chrono::milliseconds limit, BrowserOpener open,
                                  CancellationToken cancel, Setup setup) {
  const tavrin_platform::PkceFlow flow = tavrin_platform::PkceFlow::create();
  auto ex = co_await boost::asio::this_coro::executor;
  const std::string url = authorize_url(flow, setup);

  // flow, setup and limit are captured by reference. flow is declared before waiting, so it is
  // destroyed after it.
  SignInWait waiting(ex, cancel, [&](CancellationToken stop) {
    return wait_on_port(setup.port, flow.state, limit, std::move(stop));
  });
  // Gives the listener time to bind before the browser can be redirected to it.
  co_await tavrin_platform::sleep_for(kPauseBeforeBrowser, cancel);
  // The browser opens even when the listener could not bind; that failure
  // is the wait's outcome.
  auto code = co_await waiting.open_and_wait(open, url, cancel);
  if (!code) co_return code.error();

  auto reply = co_await exchange_code(client, std::move(*code), flow.verifier, setup, cancel);
  // Checked before the reply's own error, so a request cut short by cancel reads "Sign-in
  // cancelled" and not "Token request failed".
  if (cancel.is_cancelled()) co_return cancelled();
  if (!reply) co_return reply.error();
  auto tokens = co_await tokens_from_response(std::move(*reply));
  // Tokens that arrive after a cancel are dropped.
  if (cancel.is_cancelled()) co_return cancelled();
  co_return tokens;
}

}  // namespace tavrin_provider_auth::chatgpt
