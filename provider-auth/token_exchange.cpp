/*
 * Talks to a token endpoint and picks values out of its answer. send_refresh builds the refresh
 * form and hands it to post_form, which asks insecure_endpoint about the address before sending
 * and turns the client's HttpError into an error result. The claim and member readers return
 * nothing for a missing or wrongly typed value, so callers can chain fallbacks. No state is kept
 * between calls.
 */
#include "provider-auth/token_exchange.hpp"

#include <chrono>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "platform/base64.hpp"
#include "platform/curl_library.hpp"
#include "platform/host.hpp"

namespace tavrin_provider_auth::token_exchange {

namespace http = tavrin_platform::http;
using tavrin_platform::Json;
using tavrin_platform::make_error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// A renewal that hangs would hold up every reply waiting for the tokens.
constexpr auto kExchangeTimeout = std::chrono::seconds(60);

}  // namespace

std::uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // The clock may stand before 1970, and casting a negative count to unsigned would give a time
  // far in the future.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t saturating_add(std::uint64_t now, std::uint64_t seconds) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // max - now cannot wrap, whereas now + seconds could: with now = max - 5 and seconds = 10, the
  // test 10 > 5 yields max.
  return seconds > max - now ? max : now + seconds;
}

std::optional<std::string> insecure_endpoint(std::string_view url) {
  tavrin_platform::curl::Url u;
  if (u.set(std::string(url)) != CURLUE_OK) return std::nullopt;
  const auto scheme = u.get(CURLUPART_SCHEME);
  if (!scheme || *scheme != "http") return std::nullopt;
  const auto host = u.get(CURLUPART_HOST);
  if (host && tavrin_platform::host::is_loopback_host(*host)) return std::nullopt;
  return std::string("the token endpoint does not use https");
}

Task<Result<http::Response>> post_form(http::Client& client, std::string url, std::vector<FormField> fields,
                                       bool accept_json, tavrin_platform::CancellationToken cancel) {
  // This comes before the request is built, so a refused URL ends here with nothing sent.
  if (auto why = insecure_endpoint(url)) co_return make_error(std::move(*why));
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.header("Content-Type", "application/x-www-form-urlencoded");
  if (accept_json) request.header("Accept", "application/json");
  request.body = tavrin_platform::url::form_body(fields);
  request.timeout = kExchangeTimeout;
  std::optional<std::string> failure;
  try {
    auto send = client.send(std::move(request), cancel);
    http::Response response = co_await std::move(send);
    co_return std::move(response);
  } catch (const http::HttpError& e) {
    // The text is copied out because what() belongs to the exception, which may be gone once the
    // handler ends.
    failure = e.what();
  }
  co_return make_error(std::move(*failure));
}

Task<Result<http::Response>> send_refresh(http::Client& client, std::string url, std::string refresh_token,
                                          std::string_view client_id, bool accept_json,
                                          tavrin_platform::CancellationToken cancel) {
  std::vector<FormField> form{
      {"grant_type", "refresh_token"},
      {"refresh_token", std::move(refresh_token)},
      {"client_id", std::string(client_id)},
  };
  auto post = post_form(client, std::move(url), std::move(form), accept_json, std::move(cancel));
  auto sent = co_await std::move(post);
  if (!sent.ok()) co_return make_error(fmt::format("Token refresh failed: {}", sent.message()));
  // The status is not looked at here: a response that refuses the grant is still a success of this
  // call, and the caller judges it.
  co_return std::move(sent);
}

std::optional<Json> jwt_claims(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view segment = token.substr(dot + 1);
  // For "h.p.s" the rest is "p.s" and this cut leaves "p"; without a second "." find gives npos
  // and the whole rest is kept.
  segment = segment.substr(0, segment.find('.'));
  if (segment.empty()) return std::nullopt;
  const auto bytes = tavrin_platform::base64url_decode(segment);
  if (!bytes) return std::nullopt;
  Json claims = tavrin_platform::try_parse_json(*bytes);
  if (claims.is_discarded()) return std::nullopt;
  // Any JSON value passes, not just an object, so members should be read through string_member,
  // which checks the type first.
  return claims;
}

std::optional<Json> answer_claims(const std::optional<std::string>& id_token, std::string_view access_token) {
  if (id_token) {
    if (auto claims = jwt_claims(*id_token)) return claims;
  }
  return jwt_claims(access_token);
}

std::optional<std::string> string_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint64_t> expires_in(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  const auto it = answer.find("expires_in");
  if (it == answer.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A number held as signed needs the sign test before the cast, or -1 would become 2^64 - 1
  // seconds.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

std::string rejection_description(const Json& answer) {
  if (auto d = string_member(answer, "error_description")) return *d;
  if (auto e = string_member(answer, "error")) return *e;
  return "Token request rejected";
}

}  // namespace tavrin_provider_auth::token_exchange
