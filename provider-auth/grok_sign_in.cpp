/*
 * Supplies the Grok-specific parts of a browser sign-in and plugs them into shared routines.
 * Provider is the template argument through which the shared sign-in, renewal and token-reading
 * code gets Grok's query pairs, refusal text, account lookup and listener. For the redirect,
 * Provider binds a Callback, whose wait hands the shared listener a set of limits and the respond
 * function. That function works on strings alone: it parses the head, checks method, path and
 * origin, and returns the bytes to send with an optional outcome.
 */
#include "provider-auth/grok_sign_in.hpp"

#include <memory>

#include <fmt/format.h>

#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/loopback_io.hpp"

namespace tavrin_provider_auth::grok {

namespace http = tavrin_platform::http;
namespace tx = token_exchange;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// Userinfo answers are small; anything larger is not one.
constexpr std::size_t kMaxUserinfoBytes = 256 * 1024;

}  // namespace

// The endpoint paths below begin with "/", so trailing slashes are removed here to keep a double
// slash out of the URLs.
Endpoints Endpoints::at(std::string_view issuer) {
  return Endpoints{std::string(tavrin_platform::text::without_trailing_slashes(issuer))};
}

Endpoints Endpoints::xai() { return at(kDefaultIssuer); }

std::string Endpoints::authorize() const { return issuer + "/oauth2/authorize"; }
std::string Endpoints::token() const { return issuer + "/oauth2/token"; }
std::string Endpoints::revoke() const { return issuer + "/oauth2/revoke"; }
std::string Endpoints::userinfo() const { return issuer + "/oauth2/userinfo"; }

// The static local keeps the returned reference valid after the call. Grok adds nothing ahead of
// the state.
const tavrin_platform::url::QueryPairs& Provider::authorize_pairs_before_state() {
  static const tavrin_platform::url::QueryPairs pairs;
  return pairs;
}

const tavrin_platform::url::QueryPairs& Provider::authorize_pairs_after_state() {
  static const tavrin_platform::url::QueryPairs pairs{{"referrer", kReferrer}};
  return pairs;
}

std::string Provider::refusal_note(int status, const std::string& description) {
  // A 403 gets the note whatever its text; other statuses need one of the two phrases, matched
  // case-sensitively. A 400 with "user is not eligible" gets it, a 400 with "invalid_grant" does
  // not.
  if (status == 403 || description.find("subscription") != std::string::npos ||
      description.find("not eligible") != std::string::npos) {
    // Starts with a period and a space because it continues a message; the empty string returned
    // otherwise adds nothing to it.
    return ". Grok sign-in needs a SuperGrok or X Premium+ subscription.";
  }
  return {};
}

// Missing claims or a missing "sub" give an empty value and not an error, which leaves the account
// id for the userinfo lookup to fill.
Result<std::optional<std::string>> Provider::account_of(const std::optional<Json>& claims) {
  if (!claims) return std::optional<std::string>();
  return tx::string_member(*claims, "sub");
}

// The requested port is ignored: the listener takes one chosen by the system, and the redirect URI
// reports which.
Result<PendingCallback> Provider::listen(tavrin_platform::Executor ex, std::uint16_t) {
  auto callback = Callback::bind(ex);
  if (!callback) return Error{"Cannot listen for the sign-in callback: " + callback.message()};
  std::string redirect = callback->redirect_uri();
  // The wait takes the listener; a shared box keeps the function copyable.
  auto box = std::make_shared<std::optional<Callback>>(std::move(*callback));
  return PendingCallback{std::move(redirect),
                         [box](std::string expected_state, std::chrono::milliseconds limit, CancellationToken stop) {
                           // Moves the listener out of the box, so the function works for one call
                           // even though copies of it share the box.
                           return Callback::wait(std::move(**box), std::move(expected_state), limit, std::move(stop));
                         }};
}

// Takes its arguments by reference, so the client, endpoints and tokens must stay alive until the
// task ends. Fields that already have a value are left alone.
Task<void> Provider::fill_identity(http::Client& client, const Endpoints& endpoints, GrokTokens& tokens,
                                   CancellationToken cancel) {
  if (tokens.account_id && tokens.email) co_return;
  http::Request request;
  request.url = endpoints.userinfo();
  request.header("Authorization", "Bearer " + tokens.access_token).header("Accept", "application/json");
  std::optional<tavrin_platform::Json> info;
  try {
    http::Response response = co_await client.send(std::move(request), cancel);
    // An answer outside 200 to 299 is treated like a failed request: the record stays as it was
    // and no error is reported.
    if (response.status() < 200 || response.status() > 299) co_return;
    const std::string body = co_await response.read_all(kMaxUserinfoBytes);
    info = tavrin_platform::parse_json(body);
  } catch (const std::exception&) {
    co_return;  // the record is stored without what userinfo would have added
  }
  if (!info->is_object()) co_return;
  if (!tokens.account_id) tokens.account_id = tx::string_member(*info, "sub");
  if (!tokens.email) {
    // Tried in order of preference, stopping at the first string. The display name is the last
    // resort, so this field need not hold an e-mail address.
    for (const char* key : {"email", "preferred_username", "name"}) {
      if (auto value = tx::string_member(*info, key)) {
        tokens.email = std::move(value);
        break;
      }
    }
  }
}

// Not a coroutine itself: it returns the shared routine's task, and of the endpoints only the
// token URL is passed on.
Task<Result<GrokTokens>> refresh(http::Client& client, Endpoints endpoints, std::string refresh_token,
                                 CancellationToken cancel) {
  return renew_tokens<Provider>(client, endpoints.token(), std::move(refresh_token), std::move(cancel));
}

Task<Result<GrokTokens>> tokens_from_response(http::Response response, std::optional<std::string> fallback_refresh_token) {
  return read_token_answer<Provider>(std::move(response), std::move(fallback_refresh_token));
}

// Works on views into the text and copies the kept parts into the head, which can therefore
// outlive the text. Empty input still produces one empty line, and that fails the two-word test.
std::optional<Head> parse_head(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  if (lines.empty()) return std::nullopt;
  const auto request = loopback::words(lines[0]);
  if (request.size() < 2) return std::nullopt;
  Head head;
  head.method = std::string(request[0]);
  head.target = std::string(request[1]);
  // Starts after the request line and stops at the first empty line, so body text is not taken for
  // headers. A line without a colon is skipped and does not reject the request.
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = tavrin_platform::text::ascii_lower(tavrin_platform::unicode::trim(lines[i].substr(0, colon)));
    const std::string value(tavrin_platform::unicode::trim(lines[i].substr(colon + 1)));
    if (name == "origin") head.origin = value;
    if (name == "access-control-request-method") head.access_control_request_method = value;
  }
  return head;
}

bool is_callback_path(std::string_view target) {
  constexpr std::string_view kPath = "/callback";
  if (target == kPath) return true;
  // The character after the prefix must be "?", so "/callback/x" is refused while "/callback?"
  // with an empty query is accepted.
  return target.size() > kPath.size() && target.substr(0, kPath.size()) == kPath && target[kPath.size()] == '?';
}

// Only the CORS lines are made here, each ending in CR LF because they are inserted among the
// other header lines.
std::string html_response(std::string_view status, std::string_view body, bool cors) {
  const std::string cors_lines =
      cors ? fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", kSignInOrigin) : std::string();
  return loopback::html_response(status, body, cors_lines);
}

// The sign-in page is a public site calling a loopback address; browsers that enforce private
// network checks want the Allow-Private-Network line before letting that through. Content-Length
// is 0 as no body follows.
std::string preflight_response() {
  return fmt::format(
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: GET\r\n"
      "Access-Control-Allow-Private-Network: true\r\n"
      "Vary: Origin, Access-Control-Request-Method, Access-Control-Request-Private-Network\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      kSignInOrigin);
}

// Collects the whole query before deciding, so parameter order does not matter. A repeated "code"
// or "state" keeps its last value.
Outcome callback_outcome(std::string_view target, std::string_view expected_state) {
  std::optional<std::string> code, state, error;
  for (const auto& [key, value] : tavrin_platform::url::split_query(tavrin_platform::url::query_of(target))) {
    if (key == "code") {
      code = tavrin_platform::url::urldecode(value);
    } else if (key == "state") {
      state = tavrin_platform::url::urldecode(value);
    } else if (key == "error_description") {
      error = tavrin_platform::url::urldecode(value);
    } else if (key == "error") {
      // A plain error code fills in only when no description has been seen; a description arriving
      // later replaces it.
      if (!error) error = tavrin_platform::url::urldecode(value);
    }
  }
  if (error) return Error{"Sign-in was denied: " + *error};
  // A missing state is treated as a mismatch, so a code alone is not enough.
  if (!state || *state != expected_state) return Error{std::string(kStateMismatch)};
  if (code) return std::move(*code);
  return Error{"The callback carried no authorization code"};
}

Reply respond(std::string_view head_text, std::string_view expected_state) {
  const auto head = parse_head(head_text);
  if (!head) return Reply{html_response("400 Bad Request", kNotFoundPage, false), std::nullopt};
  const bool allowed = head->origin && *head->origin == kSignInOrigin;
  // Browsers may leave out Origin on a plain navigation, so its absence is accepted; when present
  // it must be the sign-in origin.
  if (head->method == "GET" && is_callback_path(head->target) && (!head->origin || allowed)) {
    Outcome outcome = callback_outcome(head->target, expected_state);
    // The page is picked while the outcome is still intact, since it is moved into the reply next.
    // A failed outcome is sent on as well and ends the wait.
    std::string bytes = outcome ? html_response("200 OK", kGrokSuccessPage, allowed)
                                : html_response("400 Bad Request", kFailurePage, allowed);
    return Reply{std::move(bytes), std::move(outcome)};
  }
  // A preflight only asks permission, so it gets an answer without an outcome and the wait goes on
  // for the GET that follows.
  if (head->method == "OPTIONS" && allowed && head->access_control_request_method &&
      loopback::iequals_ascii(*head->access_control_request_method, "GET") && is_callback_path(head->target)) {
    return Reply{preflight_response(), std::nullopt};
  }
  return Reply{html_response("404 Not Found", kNotFoundPage, false), std::nullopt};
}

Result<Callback> Callback::bind(tavrin_platform::Executor ex) {
  // Port 0 asks the system for a free port, so there is no fixed address to reuse.
  auto listener = loopback::CallbackListener::bind(ex, 0, /*reuse_address=*/false);
  if (!listener) return listener.error();
  return Callback(std::move(*listener));
}

std::uint16_t Callback::port() const { return listener_.port(); }

std::string Callback::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", port()); }

Task<Outcome> Callback::wait(Callback callback, std::string expected_state, std::chrono::milliseconds limit,
                             CancellationToken stop) {
  // Several connections may be served at once, because a preflight and the callback can arrive on
  // separate ones. The respond function supplies each answer.
  const loopback::CallbackRules rules{kHeadBufferBytes, kConnectionDeadline, /*one_at_a_time=*/false, &respond};
  return loopback::CallbackListener::wait(std::move(callback.listener_), rules, std::move(expected_state), limit,
                                          std::move(stop));
}

// The qualified call picks the shared builder in the outer namespace; unqualified, the name would
// find this function's own scope first.
std::string authorize_url(const tavrin_platform::PkceFlow& flow, const Endpoints& endpoints,
                          std::string_view redirect_uri) {
  return tavrin_provider_auth::authorize_url(endpoints.authorize(), flow, kClientId, redirect_uri, kScope,
                                             Provider::authorize_pairs_before_state(),
                                             Provider::authorize_pairs_after_state());
}

Task<Result<GrokTokens>> login(http::Client& client, Endpoints endpoints, std::chrono::milliseconds limit,
                               BrowserOpener open, CancellationToken cancel) {
  // The port is 0 because Provider's listen ignores it.
  return browser_sign_in<Provider>(client, std::move(endpoints), /*port=*/0, limit, std::move(open),
                                   std::move(cancel));
}

}  // namespace tavrin_provider_auth::grok
