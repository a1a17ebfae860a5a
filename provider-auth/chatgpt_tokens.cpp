/*
 * Turns token endpoint answers into ChatGptTokens and decides when those are due for renewal. Both
 * refresh overloads end in tokens_from_response, which checks the answer in a fixed order:
 * readable JSON, a success status, the two required tokens, then the account id from the token's
 * claims. The first check that fails gives the error, and no partly filled record is returned.
 */
#include "provider-auth/chatgpt_tokens.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth::chatgpt {

namespace http = tavrin_platform::http;
namespace record = tavrin_platform::record;
namespace tx = token_exchange;
using tavrin_platform::Json;
using tavrin_platform::make_error;
using tavrin_platform::Result;
using tavrin_platform::Task;

bool ChatGptTokens::is_expired() const { return is_expired_at(tx::unix_now()); }

bool ChatGptTokens::is_expired_at(std::uint64_t now) const {
  // With a margin of 60 and expires_at 1000, a now of 939 gives 999 and is still valid, while 940
  // gives 1000 and counts as expired. The saturating sum keeps a huge now from wrapping to a small
  // number.
  return tx::saturating_add(now, kExpiryMarginSeconds) >= expires_at;
}

const record::Spec<ChatGptTokens>& ChatGptTokens::record_spec() {
  // Allocated once and never freed, so the reference stays usable even while static objects are
  // destroyed at exit.
  static const auto& spec = *new record::Spec<ChatGptTokens>(
      record::Spec<ChatGptTokens>::record("ChatGptTokens")
          .no_array_form()
          .required("access_token", &ChatGptTokens::access_token)
          .required("refresh_token", &ChatGptTokens::refresh_token)
          .optional("id_token", &ChatGptTokens::id_token, record::Emit::NullWhenAbsent)
          .required("account_id", &ChatGptTokens::account_id)
          .optional("email", &ChatGptTokens::email, record::Emit::NullWhenAbsent)
          .required("expires_at", &ChatGptTokens::expires_at));
  return spec;
}

Endpoints Endpoints::at(std::string_view issuer) { return Endpoints{std::string(tavrin_platform::text::without_trailing_slashes(issuer))}; }

Endpoints Endpoints::openai() { return at(kDefaultIssuer); }

std::string Endpoints::authorize() const { return issuer + "/oauth/authorize"; }
std::string Endpoints::token() const { return issuer + "/oauth/token"; }

std::optional<Json> jwt_claims(std::string_view token) { return tx::jwt_claims(token); }

Task<Result<ChatGptTokens>> refresh(http::Client& client, std::string refresh_token,
                                    tavrin_platform::CancellationToken cancel) {
  auto renewal = refresh(client, Endpoints::openai(), std::move(refresh_token), std::move(cancel));
  co_return co_await std::move(renewal);
}

Task<Result<ChatGptTokens>> refresh(http::Client& client, Endpoints endpoints, std::string refresh_token,
                                    tavrin_platform::CancellationToken cancel) {
  auto send = tx::send_refresh(client, endpoints.token(), std::move(refresh_token), kClientId,
                               /*accept_json=*/false, cancel);
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return sent.error();
  // Read by the same rules as a first sign-in, so a renewal must bring a refresh_token and an
  // account id of its own.
  auto read = tokens_from_response(std::move(sent).value());
  co_return co_await std::move(read);
}

Task<Result<ChatGptTokens>> tokens_from_response(http::Response response) {
  const int status = response.status();
  Json answer;
  std::optional<std::string> unreadable;
  try {
    auto read = response.read_all(tx::kMaxAnswerBytes);
    const std::string body = co_await std::move(read);
    // The strict reader's messages name only a position, never the bytes
    // around it, so no token can reach the error text.
    answer = record::to_json(record::parse(body));
  } catch (const http::HttpError& e) {
    unreadable = e.what();
  } catch (const record::Error& e) {
    unreadable = e.what();
  }
  // Comes before the status check: a 502 with an HTML page ends here as unreadable and its status
  // is not reported.
  if (unreadable) co_return make_error(fmt::format("Token response unreadable: {}", *unreadable));

  if (status < 200 || status > 299) {
    co_return make_error(fmt::format("{}: {}", tavrin_platform::http::status_line(status), tx::rejection_description(answer)));
  }

  ChatGptTokens tokens;
  auto access = tx::string_member(answer, "access_token");
  if (!access) co_return make_error("Token response has no access_token");
  tokens.access_token = std::move(*access);
  auto refresh_token = tx::string_member(answer, "refresh_token");
  if (!refresh_token) co_return make_error("Token response has no refresh_token");
  tokens.refresh_token = std::move(*refresh_token);
  tokens.id_token = tx::string_member(answer, "id_token");
  const std::uint64_t lifetime = tx::expires_in(answer).value_or(kDefaultLifetimeSeconds);
  // A clock at 1000 and a lifetime of 3600 give 4600. An enormous expires_in stops at the largest
  // value instead of wrapping into the past.
  tokens.expires_at = tx::saturating_add(tx::unix_now(), lifetime);

  // Reads the tokens from the record, so both must be stored above before this runs.
  const std::optional<Json> claims = tx::answer_claims(tokens.id_token, tokens.access_token);
  std::optional<std::string> account_id;
  if (claims && claims->is_object()) {
    const auto auth = claims->find(kAuthClaim);
    // The id in the auth claim comes first; the top-level one is the fallback.
    if (auth != claims->end()) account_id = tx::string_member(*auth, "chatgpt_account_id");
    if (!account_id) account_id = tx::string_member(*claims, "chatgpt_account_id");
  }
  if (!account_id) co_return make_error("Sign-in token carries no ChatGPT account id");
  tokens.account_id = std::move(*account_id);
  // claims is an object by now, since an account id was found in it. A missing email is no error
  // and stays empty.
  if (claims) tokens.email = tx::string_member(*claims, "email");
  co_return tokens;
}

}  // namespace tavrin_provider_auth::chatgpt
