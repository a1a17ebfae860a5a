/*
 * Supplies what is particular to the ChatGPT sign-in and leaves the flow to shared templates.
 * login, refresh and tokens_from_response instantiate browser_sign_in, renew_tokens and
 * read_token_answer with Provider, whose constants and static functions fill in the details.
 * Provider::listen wraps wait_on_port for later use; that binds the port and hands the listener
 * over together with respond, which routes a request without doing I/O.
 */
#include "provider-auth/chatgpt_sign_in.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/loopback_io.hpp"

namespace tavrin_provider_auth::chatgpt {

namespace http = tavrin_platform::http;
namespace tx = token_exchange;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

Endpoints Endpoints::at(std::string_view issuer) {
  // authorize() and token() append paths that start with a slash, so one left on the issuer would
  // be doubled.
  return Endpoints{std::string(tavrin_platform::text::without_trailing_slashes(issuer))};
}

Endpoints Endpoints::openai() { return at(kDefaultIssuer); }

std::string Endpoints::authorize() const { return issuer + "/oauth/authorize"; }
std::string Endpoints::token() const { return issuer + "/oauth/token"; }

const tavrin_platform::url::QueryPairs& Provider::authorize_pairs_before_state() {
  // Built on the first call and kept, so the returned reference stays valid for callers.
  static const tavrin_platform::url::QueryPairs pairs{{"id_token_add_organizations", "true"},
                                                      {"codex_cli_simplified_flow", "true"}};
  return pairs;
}

const tavrin_platform::url::QueryPairs& Provider::authorize_pairs_after_state() {
  static const tavrin_platform::url::QueryPairs pairs;
  return pairs;
}

std::string Provider::refusal_note(int, const std::string&) { return {}; }

Result<std::string> Provider::account_of(const std::optional<Json>& claims) {
  std::optional<std::string> account_id;
  if (claims && claims->is_object()) {
    const auto auth = claims->find(kAuthClaim);
    // The id inside the auth claim wins; the top-level one is read only when that gives none. With
    // "a" inside and "b" at the top, the result is "a".
    if (auth != claims->end()) account_id = tx::string_member(*auth, "chatgpt_account_id");
    if (!account_id) account_id = tx::string_member(*claims, "chatgpt_account_id");
  }
  if (!account_id) return Error{"Sign-in token carries no ChatGPT account id"};
  return std::move(*account_id);
}

Result<PendingCallback> Provider::listen(tavrin_platform::Executor, std::uint16_t port) {
  // The port is captured by value because the callback runs after listen has returned. The
  // executor is unused, as wait_on_port takes the one it runs on.
  return PendingCallback{redirect_uri(port),
                         [port](std::string expected_state, std::chrono::milliseconds limit, CancellationToken stop) {
                           return wait_on_port(port, std::move(expected_state), limit, std::move(stop));
                         }};
}

Task<Result<ChatGptTokens>> refresh(http::Client& client, std::string refresh_token, CancellationToken cancel) {
  // Not a coroutine: it returns the other overload's task, so client has to outlive that task.
  return refresh(client, Endpoints::openai(), std::move(refresh_token), std::move(cancel));
}

Task<Result<ChatGptTokens>> refresh(http::Client& client, Endpoints endpoints, std::string refresh_token,
                                    CancellationToken cancel) {
  return renew_tokens<Provider>(client, endpoints.token(), std::move(refresh_token), std::move(cancel));
}

Task<Result<ChatGptTokens>> tokens_from_response(http::Response response) {
  return read_token_answer<Provider>(std::move(response), std::nullopt);
}

std::string redirect_uri(std::uint16_t port) { return fmt::format("http://localhost:{}/auth/callback", port); }

Reply respond(std::string_view request_text, std::string_view expected_state) {
  const auto request_line = loopback::words(loopback::first_line(request_text));
  // 14 is the length of "/auth/callback", so this is a prefix test that lets the query string
  // follow.
  if (request_line.size() < 2 || request_line[1].substr(0, 14) != "/auth/callback") {
    return Reply{std::string(kNotFoundResponse), std::nullopt};
  }
  std::optional<std::string> code, state, error;
  // A repeated key keeps its last value: with "code=a&code=b" the code is "b".
  for (const auto& [key, value] : tavrin_platform::url::split_query(tavrin_platform::url::query_of(request_line[1]))) {
    if (key == "code") code = tavrin_platform::url::urldecode(value);
    if (key == "state") state = tavrin_platform::url::urldecode(value);
    if (key == "error") error = tavrin_platform::url::urldecode(value);
  }
  // A callback without a state counts as a mismatch too.
  const bool state_ok = state && *state == expected_state;
  if (error || !state_ok || !code) {
    Reply reply{loopback::html_response("400 Bad Request", kFailurePage), std::nullopt};
    if (error) {
      reply.outcome = Outcome(Error{"Sign-in was denied: " + *error});
    } else if (!state_ok) {
      reply.outcome = Outcome(Error{std::string(kStateMismatch)});
    }
    return reply;
  }
  return Reply{loopback::html_response("200 OK", kChatGptSuccessPage), Outcome(std::move(*code))};
}

Task<Outcome> wait_on_port(std::uint16_t port, std::string expected_state, std::chrono::milliseconds limit,
                           CancellationToken stop) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto listener = loopback::CallbackListener::bind(ex, port, /*reuse_address=*/true);
  // A port already in use ends the wait here at once, with no time limit involved.
  if (!listener) co_return Error{fmt::format("Cannot listen on port {}: {}", port, listener.message())};
  const loopback::CallbackRules rules{kRequestBufferBytes, kConnectionDeadline, /*one_at_a_time=*/true, &respond};
  // The listener is moved into the wait, which owns it from then on.
  co_return co_await loopback::CallbackListener::wait(std::move(*listener), rules, std::move(expected_state), limit,
                                                      std::move(stop));
}

std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Setup& setup) {
  // The qualified name reaches the shared function; plain authorize_url would find this one, which
  // hides it.
  return tavrin_provider_auth::authorize_url(setup.endpoints.authorize(), flow, kClientId, redirect_uri(setup.port),
                                             kScope, Provider::authorize_pairs_before_state(),
                                             Provider::authorize_pairs_after_state());
}

Task<Result<ChatGptTokens>> login(http::Client& client, std::chrono::milliseconds limit, BrowserOpener open,
                                  CancellationToken cancel, Setup setup) {
  // Moving endpoints leaves port untouched, so the order in which the arguments are evaluated does
  // not matter.
  return browser_sign_in<Provider>(client, std::move(setup.endpoints), setup.port, limit, std::move(open),
                                   std::move(cancel));
}

}  // namespace tavrin_provider_auth::chatgpt
