/*
 * Renews Grok tokens and turns token endpoint answers into a token record or an error text.
 * `refresh` sends the refresh token and hands the answer to `tokens_from_response`, which judges
 * the status before it looks at any member. The expiry stamped there is what `is_expired` later
 * compares with the clock. `Endpoints` joins fixed paths to an issuer, and `record_spec` maps the
 * tokens to their stored JSON form.
 */
#include "provider-auth/grok_tokens.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "platform/text.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth::grok {

namespace http = tavrin_platform::http;
namespace record = tavrin_platform::record;
namespace tx = token_exchange;
using tavrin_platform::Json;
using tavrin_platform::make_error;
using tavrin_platform::Result;
using tavrin_platform::Task;

bool GrokTokens::is_expired() const { return is_expired_at(tx::unix_now()); }

// With `expires_at` 10000 this is false at 9699 (9999 is below it) and true from 9700. A record
// left at the default 0 is expired at any time.
bool GrokTokens::is_expired_at(std::uint64_t now) const {
  return tx::saturating_add(now, kExpiryMarginSeconds) >= expires_at;
}

// Built once on first use and never deleted, so the reference stays valid even while other statics
// are destroyed at exit.
const record::Spec<GrokTokens>& GrokTokens::record_spec() {
  static const auto& spec = *new record::Spec<GrokTokens>(
      record::Spec<GrokTokens>::record("GrokTokens")
          .no_array_form()
          .required("access_token", &GrokTokens::access_token)
          .required("refresh_token", &GrokTokens::refresh_token)
          .optional("id_token", &GrokTokens::id_token, record::Emit::NullWhenAbsent)
          .optional("account_id", &GrokTokens::account_id, record::Emit::NullWhenAbsent)
          .optional("email", &GrokTokens::email, record::Emit::NullWhenAbsent)
          .required("expires_at", &GrokTokens::expires_at));
  return spec;
}

Endpoints Endpoints::at(std::string_view issuer) { return Endpoints{std::string(tavrin_platform::text::without_trailing_slashes(issuer))}; }

Endpoints Endpoints::xai() { return at(kDefaultIssuer); }

// Each path brings its own leading "/", so an issuer set directly instead of through `at` must not
// end with one.
std::string Endpoints::authorize() const { return issuer + "/oauth2/authorize"; }
std::string Endpoints::token() const { return issuer + "/oauth2/token"; }
std::string Endpoints::revoke() const { return issuer + "/oauth2/revoke"; }
std::string Endpoints::userinfo() const { return issuer + "/oauth2/userinfo"; }

std::optional<Json> jwt_claims(std::string_view token) { return tx::jwt_claims(token); }

Task<Result<GrokTokens>> refresh(http::Client& client, Endpoints endpoints, std::string refresh_token,
                                 tavrin_platform::CancellationToken cancel) {
  auto send = tx::send_refresh(client, endpoints.token(), refresh_token, kClientId, /*accept_json=*/true, cancel);
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return sent.error();
  // The token serves both the request and the fallback, so it is moved away only after the request
  // has finished.
  auto read = tokens_from_response(std::move(sent).value(), std::move(refresh_token));
  co_return co_await std::move(read);
}

Task<Result<GrokTokens>> tokens_from_response(http::Response response, std::optional<std::string> fallback_refresh_token) {
  const int status = response.status();
  std::string body;
  std::optional<std::string> unreadable;
  try {
    auto read = response.read_all(tx::kMaxAnswerBytes);
    body = co_await std::move(read);
  } catch (const http::HttpError& e) {
    // The text is copied because the exception ends with its handler. Exceptions of other types
    // are not caught here.
    unreadable = e.what();
  }
  if (unreadable) co_return make_error(fmt::format("Token response unreadable: {}", *unreadable));

  Json answer = tavrin_platform::try_parse_json(tavrin_platform::unicode::lossy_utf8(body));
  // A body that is not JSON becomes null instead of an error, so a refusal that carries an HTML
  // page is still reported by its status below.
  if (answer.is_discarded()) answer = nullptr;

  if (status < 200 || status > 299) {
    const std::string description = tx::rejection_description(answer);
    // The wording counts at any refused status: a 400 described as "no active subscription" gets
    // the hint too. The search is case-sensitive.
    if (status == 403 || description.find("subscription") != std::string::npos ||
        description.find("not eligible") != std::string::npos) {
      co_return make_error(fmt::format("{}: {}. Grok sign-in needs a SuperGrok or X Premium+ subscription.",
                                       tavrin_platform::http::status_line(status), description));
    }
    co_return make_error(fmt::format("{}: {}", tavrin_platform::http::status_line(status), description));
  }

  GrokTokens tokens;
  auto access = tx::string_member(answer, "access_token");
  if (!access) co_return make_error("Token response has no access_token");
  tokens.access_token = std::move(*access);

  auto refresh_token = tx::string_member(answer, "refresh_token");
  // An empty string counts as no token, so it cannot displace the fallback.
  if (refresh_token && !refresh_token->empty()) {
    tokens.refresh_token = std::move(*refresh_token);
  } else if (fallback_refresh_token) {
    tokens.refresh_token = std::move(*fallback_refresh_token);
  } else {
    co_return make_error("Token response has no refresh_token");
  }

  tokens.id_token = tx::string_member(answer, "id_token");
  const std::uint64_t lifetime = tx::expires_in(answer).value_or(kDefaultLifetimeSeconds);
  // Stored as an absolute time, so the record needs no issue time: an answer read at 1000 without
  // a usable lifetime expires at 22600.
  tokens.expires_at = tx::saturating_add(tx::unix_now(), lifetime);

  const std::optional<Json> claims = tx::answer_claims(tokens.id_token, tokens.access_token);
  // Identity is optional: without claims both fields stay empty and the tokens are still returned.
  if (claims) {
    tokens.account_id = tx::string_member(*claims, "sub");
    tokens.email = tx::string_member(*claims, "email");
  }
  co_return tokens;
}

}  // namespace tavrin_provider_auth::grok
