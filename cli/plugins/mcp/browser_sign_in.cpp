/*
 * Signs the user in to an MCP server through the OAuth browser flow and returns the record to
 * store. A loopback listener is bound first because its port is part of the redirect address; then
 * the server is probed for a challenge, its metadata is discovered, and a client is set or
 * registered. The sign-in page is shown while the listener waits, all against a timer, and the
 * callback is exchanged for tokens. Failures come back as errors worded for the user, and storing
 * the record is left to the caller.
 */
#include "cli/plugins/mcp/browser_sign_in.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "platform/browser.hpp"
#include "cli/config/config.hpp"
#include "cli/plugin_store/manifest.hpp"
#include "cli/plugins/mcp/callback_listener.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/mcp/oauth.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/version.hpp"

namespace tavrin::plugins::mcp {

namespace http = tavrin_platform::http;
namespace pmcp = tavrin_platform::mcp;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;

namespace {

constexpr std::string_view kBrowserSignInTarget = "tavrin::plugins::mcp";

bool blank(const std::optional<std::string>& s) { return !s || tavrin_platform::unicode::trim(*s).empty(); }

// The plugin's own value wins; the user's variable is consulted when that value is missing or only
// white space. A blank variable counts as unset, so an empty setup field does not become an empty
// client id. The value is returned untrimmed.
std::optional<std::string> chosen(const std::optional<std::string>& own, const std::optional<std::string>& variable,
                                  const std::map<std::string, std::string>& values) {
  if (!blank(own)) return own;
  if (!variable) return std::nullopt;
  auto it = values.find(*variable);
  if (it == values.end() || blank(it->second)) return std::nullopt;
  return it->second;
}

// Accepts tab and the range from space to "~". One byte outside it, such as part of a UTF-8
// character, rejects the whole text.
bool visible_ascii(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Sends the GET of the authorization page and drops the answer: the
// authorization server's redirect then reaches the listener as a
// browser's would.
Task<void> fetch_page(std::shared_ptr<http::Client> client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  // The redirect to the local callback is one of those followed here, so redirects must stay
  // enabled for the sign-in to finish without a browser.
  request.max_redirects = 10;
  try {
    auto sending = client->send(std::move(request));
    http::Response response = co_await std::move(sending);
    (void)response;
  } catch (const http::HttpError& e) {
    // Nobody waits for this task's result, so a failure is logged here. The sign-in itself then
    // goes on until its time limit.
    tavrin_platform::log::warn(kBrowserSignInTarget, "fetching the sign-in page", {{"error", e.cause()}});
  }
}

Task<Result<void>> show_page(StoreHost& host, std::shared_ptr<http::Client> client, std::string url) {
  if (fetches_page_instead(std::getenv("TAVRIN_OAUTH_NO_BROWSER"))) {
    auto ex = co_await boost::asio::this_coro::executor;
    // The fetch runs as a separate task, so showing the page counts as done at once. The client is
    // handed over as a shared pointer, which keeps it alive for as long as the task needs it.
    host.tasks().spawn(ex, fetch_page(std::move(client), std::move(url)), "fetching the sign-in page");
    co_return Result<void>{};
  }
  co_return co_await tavrin_platform::browser::open_url(std::move(url));
}

// The clock is taken by value so that it lives in the coroutine's frame for the whole wait.
Task<void> timer(SignInClock clock, std::chrono::seconds d) { co_await clock.wait(d); }

// The callback in a box the race can hold.
Task<std::optional<Result<std::string>>> callback_of(Task<Result<std::string>> wait) { co_return co_await std::move(wait); }

// Carries a failed showing out of all_of as an exception. An error merely returned as a Result
// would count as a finished task, and the wait for the callback would go on.
struct NotShown : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Task<void> shown_or_throw(Task<Result<void>> showing) {
  Result<void> shown = co_await std::move(showing);
  if (!shown) throw NotShown(shown.error().message);
}

// Shows the page while the listener already serves, so an opener that
// follows the redirect itself is answered; a page that cannot be shown
// stops the wait at once.
Task<std::optional<Result<std::string>>> show_and_wait(Task<Result<void>> showing, Task<Result<std::string>> waiting) {
  try {
    auto show = shown_or_throw(std::move(showing));
    auto boxed = callback_of(std::move(waiting));
    co_return co_await tavrin_platform::all_of(std::move(boxed), std::move(show));
  } catch (const NotShown& e) {
    // Turns the exception back into the error Result that a failed callback would also give, so
    // sign_in handles both in one place.
    co_return Result<std::string>(Error{e.what()});
  }
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  for (auto word : tavrin_platform::unicode::split_white_space(text)) out.emplace_back(word);
  return out;
}

}  // namespace

ClientHint ClientHint::from(const OauthAuth& auth, const std::map<std::string, std::string>& values) {
  // The variable names are kept next to the resolved values, because no_registration_advice has to
  // tell the user which setup fields to fill in.
  ClientHint hint;
  hint.client_id = chosen(auth.client_id, auth.client_id_variable, values);
  hint.client_secret = chosen(auth.client_secret, auth.client_secret_variable, values);
  hint.token_variable = auth.token_variable;
  hint.client_id_variable = auth.client_id_variable;
  hint.client_secret_variable = auth.client_secret_variable;
  return hint;
}

std::string ClientHint::no_registration_advice(std::string_view display_name) const {
  std::vector<std::string> ways;
  // Each way the manifest allows adds one phrase, and the phrases are joined with ", or ". With
  // both variables named, the user is offered the personal token first and their own OAuth app
  // second; with neither, there is nothing to advise and just the cause is told.
  if (token_variable) ways.push_back(fmt::format("paste a personal access token as {} in the plugin's setup", *token_variable));
  if (client_id_variable) {
    const std::string with_secret = client_secret_variable ? " and its client secret as " + *client_secret_variable : "";
    ways.push_back(fmt::format(
        "create an OAuth app at {} with the callback http://127.0.0.1 and paste its client id as {}{} in the plugin's setup",
        display_name, *client_id_variable, with_secret));
  }
  if (ways.empty()) return fmt::format("{} does not register apps on the fly and the plugin names no client id.", display_name);
  std::string joined;
  for (const auto& w : ways) joined += (joined.empty() ? "" : ", or ") + w;
  return fmt::format("{} does not register apps on the fly. To sign in, {}.", display_name, joined);
}

Task<std::optional<std::string>> challenge_of(http::Client& client, std::string server_url, CancellationToken token) {
  // The probe is an ordinary MCP initialize request sent without credentials, so a server that
  // wants a sign-in answers it with 401 and may name its requirements in the header.
  const Json probe = {{"id", 0},
                      {"jsonrpc", "2.0"},
                      {"method", "initialize"},
                      {"params",
                       {{"capabilities", Json::object()},
                        {"clientInfo", {{"name", "Tavrin"}, {"version", TAVRIN_VERSION}}},
                        {"protocolVersion", "2025-06-18"}}}};
  http::Request request;
  request.method = "POST";
  request.url = std::move(server_url);
  request.header("accept", "application/json, text/event-stream").header("content-type", "application/json");
  request.body = probe.dump();
  try {
    auto sending = client.send(std::move(request), token);
    http::Response response = co_await std::move(sending);
    if (response.status() != 401) co_return std::nullopt;
    auto value = response.header("www-authenticate");
    if (!value || !visible_ascii(*value)) co_return std::nullopt;
    co_return value;
  } catch (const http::HttpError&) {
    // A failed probe is not an error of the sign-in: the caller goes on without a challenge and
    // lets discovery decide.
    co_return std::nullopt;
  }
}

// Exactly "1" switches to fetching; an unset variable, an empty one or "true" leaves the browser
// in use.
bool fetches_page_instead(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

std::vector<std::string> choose_scopes(const std::vector<std::string>& plugin_scopes,
                                       const std::optional<std::string>& challenge_scope,
                                       const std::vector<std::string>& resource_scopes,
                                       const std::vector<std::string>& server_scopes) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& s) {
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  // The plugin's scopes replace all others. Otherwise challenge and resource scopes are joined
  // without duplicates, and the server's full list is used when both are empty. For example,
  // challenge "read write", resource scopes write and admin, and server scopes read and
  // offline_access give read, write, admin, offline_access.
  if (!plugin_scopes.empty()) {
    out = plugin_scopes;
  } else {
    if (challenge_scope)
      for (const auto& s : split_scopes(*challenge_scope)) add(s);
    for (const auto& s : resource_scopes) add(s);
    if (out.empty()) out = server_scopes;
  }
  // offline_access is added even to the plugin's own list, but just when the server offers it,
  // since asking for an unknown scope can make a server refuse the request. It is the usual way to
  // ask for a refresh token.
  const bool offered = std::find(server_scopes.begin(), server_scopes.end(), "offline_access") != server_scopes.end();
  if (offered && std::find(out.begin(), out.end(), "offline_access") == out.end()) out.emplace_back("offline_access");
  return out;
}

Task<Result<Json>> sign_in(StoreHost& host, std::string server_url, std::vector<std::string> scopes,
                           std::string display_name, ClientHint hint, BrowserSignInOptions options) {
  const std::shared_ptr<http::Client> client = host.mcp_pool().http();
  const CancellationToken none;
  const std::string& name = display_name;

  // The port must be known before registration and before the page address is built, because both
  // carry the redirect address. Binding this early also means a redirect cannot arrive before the
  // port is open.
  auto bound = CallbackListener::bind(co_await boost::asio::this_coro::executor);
  if (!bound) co_return Error{"Cannot listen for the callback: " + bound.error().message};
  auto port = bound->port();
  if (!port) co_return port.error();
  const std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", *port);

  auto probing = challenge_of(*client, server_url, none);
  std::optional<std::string> challenge = co_await std::move(probing);

  std::shared_ptr<pmcp::AuthState> auth;
  std::string page;
  try {
    auto creating = pmcp::AuthState::create(client, server_url, challenge, none);
    auth = co_await std::move(creating);
  } catch (const pmcp::AuthError& e) {
    const std::string text = e.what();
    // An address that does not parse says nothing about whether the server offers a sign-in, so it
    // gets a wording of its own.
    if (text.starts_with("URL parse error")) co_return Error{fmt::format("{}: {}", name, text)};
    co_return Error{fmt::format("{} does not offer a sign-in: {}", name, text)};
  }
  // This is a reference into the state, so it is valid only as long as auth is.
  const auto& found = auth->discovery();
  const auto chosen_scopes =
      choose_scopes(scopes, found.challenge_scope, found.resource_scopes, found.metadata.scopes_supported);
  try {
    auth->check_metadata();
    // A known client id skips registration. The same redirect address and scopes are used for
    // registration and for the page, because servers compare the redirect address with the
    // registered one.
    if (hint.client_id) {
      auth->set_client(*hint.client_id, hint.client_secret);
    } else {
      pmcp::RegistrationRequest registration{"Tavrin", redirect_uri, chosen_scopes};
      auto registering = auth->register_client(std::move(registration), none);
      co_await std::move(registering);
    }
    page = auth->authorization_url(redirect_uri, chosen_scopes);
  } catch (const pmcp::AuthError& e) {
    // A refused registration can be solved by the user entering a client id or token, so it leads
    // to advice; other failures cannot and are reported with their text.
    if (e.kind() == pmcp::AuthError::Kind::Registration) co_return Error{hint.no_registration_advice(name)};
    co_return Error{fmt::format("{} does not offer a sign-in: {}", name, e.what())};
  }
  if (!tavrin_platform::browser::is_openable(page))
    co_return Error{fmt::format("{} does not offer a sign-in: its sign-in page is not an http or https address", name)};

  // A caller's own opener takes the place of show_page. The task made here is handed to
  // show_and_wait, which awaits it alongside the callback.
  Task<Result<void>> showing = options.open ? options.open(page) : show_page(host, client, page);
  auto waiting = show_and_wait(std::move(showing), wait_for_callback(std::move(*bound), display_name, *port));
  auto limit = timer(options.clock, options.wait);
  auto raced = co_await tavrin_platform::race(std::move(waiting), std::move(limit));
  // Index 1 is the timer, so the limit ran out before a callback came. An empty box is reported in
  // the same way.
  if (raced.index() == 1) co_return Error{std::string(kBrowserTimedOut)};
  auto& boxed = std::get<0>(raced);
  if (!boxed) co_return Error{std::string(kBrowserTimedOut)};
  Result<std::string> callback = std::move(*boxed);
  if (!callback) co_return callback.error();

  try {
    // Completion runs on the same state that built the page address, because the callback answers
    // that particular request.
    auto completing = auth->complete(*callback, none);
    co_await std::move(completing);
  } catch (const pmcp::AuthError& e) {
    co_return Error{fmt::format("{} rejected the sign-in: {}", name, e.what())};
  }
  const pmcp::Credentials credentials = auth->credentials();
  if (!credentials.tokens || !credentials.tokens->is_object()) co_return Error{"The sign-in produced no tokens"};
  Json tokens = *credentials.tokens;
  // The token type is case-insensitive in OAuth and servers differ in its spelling, so "Bearer" is
  // stored as "bearer". A missing or non-string type is left alone.
  if (auto type = tokens.find("token_type"); type != tokens.end() && type->is_string())
    *type = tavrin_platform::text::ascii_lower(type->get<std::string>());
  Json record = Json::object();
  record["client_id"] = credentials.client_id;
  // The time is taken after the exchange, and token_expires_at later adds expires_in to it. These
  // three keys are the ones the restoring code reads back.
  record["signed_in_at"] = config::now_secs();
  record["tokens"] = std::move(tokens);
  co_return record;
}

}  // namespace tavrin::plugins::mcp
