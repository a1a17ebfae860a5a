/*
 * Runs one device sign-in from start to finish: device_sign_in vets both endpoints, asks for a
 * code with post_form, shows it, then hands over to poll, which asks for a token until the server
 * or the clock ends the matter. Failures travel as Error values with text for the user. While
 * polling lasts, the code sits in the store's sign_in_codes under the plugin id; it must be
 * entered before poll starts and is taken out by forget_code afterwards. The small JSON readers
 * treat a wrongly typed value as absent, so odd answers fall back to defaults.
 */
#include "cli/plugins/mcp/device_sign_in.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "cli/app/app.hpp"
#include "platform/browser.hpp"
#include "cli/config/config.hpp"
#include "cli/plugins/mcp/callback_listener.hpp"
#include "cli/plugins/mcp/sign_in_clock.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/http_client.hpp"
#include "platform/mcp/oauth.hpp"
#include "platform/text.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin::plugins::mcp {

namespace http = tavrin_platform::http;
namespace exchange = tavrin_provider_auth::token_exchange;
using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Task;

namespace {

// Accepts JSON of any shape: an array, a bare string or a number under `key` all give nothing
// rather than an exception.
std::optional<std::string> text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Only a non-negative integer counts; -5, 2.5 or "5" read as absent and leave the caller's default
// in place.
std::optional<std::uint64_t> count_at(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The reason an answer gives: its description, else its error code, else `fallback`.
std::string reason_of(const Json& answer, std::string fallback) {
  if (auto d = text_at(answer, "error_description")) return *d;
  if (auto e = text_at(answer, "error")) return *e;
  return fallback;
}

// Has three states that callers tell apart in this order: neither `json` nor `unreadable` means no
// answer arrived, `unreadable` alone means a body that is not JSON, and `json` means an answer to
// interpret.
struct Answer {
  std::optional<Json> json;
  std::string error;  // the transport's or the reader's text
  bool unreadable = false;
};

// One form POST; its body read as JSON whatever the status.
Task<Answer> post_form(http::Client& client, std::string url, std::vector<exchange::FormField> fields) {
  // `url` and `fields` are taken by value so that they live in the coroutine's frame; `client` is
  // a reference and must outlive the task.
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.header("accept", "application/json").header("content-type", "application/x-www-form-urlencoded");
  request.body = tavrin_platform::url::form_body(fields);
  Answer out;
  std::string body;
  try {
    auto sending = client.send(std::move(request));
    http::Response response = co_await std::move(sending);
    // Reading shares the try with sending, so an HttpError halfway through the body also counts as
    // no answer.
    auto reading = response.read_all(exchange::kMaxAnswerBytes);
    body = co_await std::move(reading);
  } catch (const http::HttpError& e) {
    out.error = e.what();
    co_return out;
  }
  // The status is left out on purpose of the result: OAuth reports a pending or denied sign-in as
  // JSON with an error status, and poll needs that text.
  try {
    out.json = tavrin_platform::parse_json(body);
  } catch (const std::exception& e) {
    out.unreadable = true;
    out.error = e.what();
  }
  co_return out;
}

void forget_code(app::App& app, const std::string& plugin_id, const std::string& user_code) {
  auto locked = app.plugin_store();
  auto it = locked.store.sign_in_codes.find(plugin_id);
  // A newer sign-in of the same plugin keeps its own code.
  if (it != locked.store.sign_in_codes.end() && it->second.user_code == user_code) locked.store.sign_in_codes.erase(it);
}

using Seconds = std::chrono::seconds;

// Rounds up, so 4.2 s left gives 5, and a moment already past gives 0 rather than a negative wait.
Seconds whole_seconds_until(tavrin_platform::Clock::time_point from, tavrin_platform::Clock::time_point to) {
  if (to <= from) return Seconds(0);
  return std::chrono::ceil<Seconds>(to - from);
}

// The reference parameters must stay alive until the task ends; device_sign_in ensures this by
// awaiting it while its own frame holds them.
Task<Result<Json>> poll(app::App& app, const DeviceCode& code, const std::string& token_endpoint,
                        const std::string& name, const std::string& client_id) {
  const SignInClock clock = sign_in_clock(app);
  // The lifetime counts from the start of polling, on the monotonic clock, so setting the system
  // time does not move the deadline.
  const auto deadline = clock.monotonic() + Seconds(code.lifetime_secs);
  std::uint64_t interval = code.interval_secs;
  for (;;) {
    // No wait runs past the code's lifetime, however long an interval the
    // server asks for.
    const Seconds left = whole_seconds_until(clock.monotonic(), deadline);
    // When the next interval no longer fits, the rest is waited out and no further request is
    // made: with 3 s left and an interval of 5, it waits 3 s and reports expiry.
    if (Seconds(interval) > left) {
      co_await clock.wait(left);
      co_return Error{std::string(kCodeExpired)};
    }
    co_await clock.wait(Seconds(interval));
    // Since the time left is rounded up, 4.2 s counts as 5 and a 5 s wait ends just past the
    // deadline; this check keeps the dead code from being sent.
    if (clock.monotonic() > deadline) co_return Error{std::string(kCodeExpired)};
    std::vector<exchange::FormField> fields = {{"client_id", client_id},
                                               {"device_code", code.device_code},
                                               {"grant_type", "urn:ietf:params:oauth:grant-type:device_code"}};
    auto asking = post_form(*app.http_client(), token_endpoint, std::move(fields));
    Answer answer = co_await std::move(asking);
    // A transport failure ends the sign-in at once; only the two "keep waiting" errors below lead
    // to another round.
    if (!answer.json && !answer.unreadable) co_return Error{fmt::format("{} did not answer: {}", name, answer.error)};
    if (!answer.json) co_return Error{fmt::format("{} sent an unreadable token response: {}", name, answer.error)};
    const Json& got = *answer.json;
    // The token is looked for before the error, so an answer holding both counts as success.
    if (text_at(got, "access_token")) co_return device_record(client_id, got, config::now_secs());
    const std::string error = text_at(got, "error").value_or("");
    if (error == "authorization_pending") continue;
    // The increase stays for all later rounds: from 5 s, two such answers give 10 and then 15.
    if (error == "slow_down") {
      interval += kSlowDownSecs;
      continue;
    }
    if (error == "expired_token") co_return Error{std::string(kCodeExpired)};
    if (error == "access_denied") co_return Error{std::string(kSignInDenied)};
    co_return Error{fmt::format("{} refused the sign-in: {}", name, reason_of(got, error))};
  }
}

}  // namespace

// `device_code` is the one required field, since poll cannot ask without it; the rest may be
// missing.
std::optional<DeviceCode> read_device_code(const Json& answer) {
  auto device_code = text_at(answer, "device_code");
  if (!device_code) return std::nullopt;
  DeviceCode code;
  code.device_code = std::move(*device_code);
  code.user_code = text_at(answer, "user_code").value_or("");
  auto plain = text_at(answer, "verification_uri");
  // Each address stands in for the other: with only the plain one, both fields hold it, and with
  // only the complete one, both hold that. `plain` is copied, not moved, because it is read twice.
  code.link = text_at(answer, "verification_uri_complete").value_or(plain.value_or(""));
  code.verification_address = plain.value_or(code.link);
  // At least 1, because with 0 poll would ask again without pausing.
  if (auto interval = count_at(answer, "interval")) code.interval_secs = std::max<std::uint64_t>(*interval, 1);
  // Capped from above only: 1800 becomes 900, while 0 stays 0 and makes poll report expiry before
  // its first request.
  if (auto lifetime = count_at(answer, "expires_in")) code.lifetime_secs = std::min(*lifetime, kMaxCodeLifetimeSecs);
  return code;
}

std::string shown_host(const std::string& address) {
  const auto sep = address.find("://");
  if (sep == std::string::npos || sep == 0) return address;
  const std::string_view scheme(address.data(), sep);
  // The cast matters: isalpha and isalnum are undefined for negative char values, which bytes
  // outside ASCII can be.
  const bool scheme_ok = std::isalpha(static_cast<unsigned char>(scheme[0])) &&
                         std::all_of(scheme.begin(), scheme.end(), [](char c) {
                           return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                         });
  if (!scheme_ok) return address;
  std::string_view authority(address.data() + sep + 3, address.size() - sep - 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Everything up to the last '@' is user information; left in, it could be read as the host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  // An IPv6 literal keeps its brackets and is handled first, as its own colons would otherwise be
  // taken for the port's.
  if (!host.empty() && host.front() == '[') {
    host = host.substr(0, host.find(']') == std::string_view::npos ? host.size() : host.find(']') + 1);
  } else if (auto colon = host.find(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.empty()) return address;
  return tavrin_platform::text::ascii_lower(host);
}

// `answer` must be an object, which poll has established by finding the token in it.
Json device_record(const std::string& client_id, const Json& answer, double signed_in_at) {
  // Copies the value with whatever type the server gave it, so a textual `expires_in` stays text.
  auto kept = [&answer](const char* key) {
    auto it = answer.find(key);
    return it == answer.end() ? Json(nullptr) : *it;
  };
  Json tokens = {{"access_token", text_at(answer, "access_token").value_or("")},
                 {"expires_in", kept("expires_in")},
                 {"refresh_token", kept("refresh_token")},
                 {"refresh_token_expires_in", kept("refresh_token_expires_in")},
                 {"scope", kept("scope")},
                 {"token_type", text_at(answer, "token_type").value_or("bearer")}};
  return Json{{"client_id", client_id}, {"device_flow", true}, {"signed_in_at", signed_in_at}, {"tokens", tokens}};
}

Task<Result<Json>> device_sign_in(app::App& app, std::string plugin_id, std::string server_name,
                                  std::string device_authorization_endpoint, std::string token_endpoint,
                                  std::string server_url, std::vector<std::string> scopes, std::string name,
                                  std::string client_id, std::optional<CardRef> card) {
  // Both endpoints are checked before anything is sent, so no user is shown a code whose token
  // endpoint would then be refused.
  for (const std::string* endpoint : {&device_authorization_endpoint, &token_endpoint}) {
    if (auto why = tavrin_platform::mcp::refused_location(*endpoint, server_url))
      co_return Error{fmt::format("{} cannot be asked for a sign-in code: {} is refused because {}", name, *endpoint, *why)};
  }
  // Joined with single blanks, as OAuth wants: "a" and "b" give "a b". No scopes give an empty
  // field, which is still sent.
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  std::vector<exchange::FormField> fields = {{"client_id", client_id}, {"scope", scope}};
  auto asking = post_form(*app.http_client(), device_authorization_endpoint, std::move(fields));
  Answer answer = co_await std::move(asking);
  if (!answer.json && !answer.unreadable)
    co_return Error{fmt::format("{} did not answer the code request: {}", name, answer.error)};
  if (!answer.json) co_return Error{fmt::format("{} sent an unreadable code response: {}", name, answer.error)};
  auto code = read_device_code(*answer.json);
  // Since post_form ignores the status, a server's error answer arrives here as JSON without a
  // device code, and its own reason is passed on.
  if (!code) co_return Error{fmt::format("{} refused the sign-in: {}", name, reason_of(*answer.json, "no device code"))};

  if (card) {
    // The card links only to a web page; any other address is shown as text.
    std::optional<std::string> link;
    if (tavrin_platform::browser::is_openable(code->link)) link = code->link;
    set_card(app, card->chat_id, card->message_id, "allowed",
             fmt::format("Enter the code {} at {}.", code->user_code, code->verification_address), std::move(link),
             code->user_code);
  }
  const std::string host = shown_host(code->verification_address);
  {
    // The block ends the store access before the status note and the long polling begin. A newer
    // sign-in replaces an older one's entry here, and the older one's forget_code then sees a
    // different user code and leaves it.
    auto locked = app.plugin_store();
    locked.store.sign_in_codes.insert_or_assign(plugin_id, SignInCode{server_name, code->user_code, code->link});
  }
  note(app, plugin_id, StatusOverride{"connecting", "Enter the code at " + host});

  auto polling = poll(app, *code, token_endpoint, name, client_id);
  Result<Json> result = co_await std::move(polling);
  // Reached for a token as well as for an error, since poll returns both as a Result.
  forget_code(app, plugin_id, code->user_code);
  co_return result;
}

}  // namespace tavrin::plugins::mcp
