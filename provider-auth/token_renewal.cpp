/*
 * Turns a token endpoint's answer into a set of tokens and renews tokens by the same route.
 * renew_tokens sends the grant, read_token_answer collects status and body, and tokens_from_answer
 * judges them without further network use. The first error met ends the chain and comes back as a
 * result. Nothing is stored here, so saving the new tokens is left to the caller.
 */
#include "provider-auth/token_renewal.hpp"

#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "provider-auth/token_exchange.hpp"

namespace tavrin_provider_auth {

namespace http = tavrin_platform::http;
namespace record = tavrin_platform::record;
namespace tx = token_exchange;
using tavrin_platform::Json;
using tavrin_platform::make_error;
using tavrin_platform::Result;
using tavrin_platform::Task;

template <class Provider>
Result<SignInTokens<Provider>> tokens_from_answer(int status, std::string_view body,
                                                  std::optional<std::string> fallback_refresh_token) {
  Json answer;
  if constexpr (Provider::kStrictAnswer) {
    try {
      // The strict reader's messages name only a position, never the bytes
      // around it, so no token can reach the error text.
      answer = record::to_json(record::parse(body));
    } catch (const record::Error& e) {
      return make_error(fmt::format("Token response unreadable: {}", e.what()));
    }
  } else {
    answer = tavrin_platform::try_parse_json(tavrin_platform::unicode::lossy_utf8(body));
    // A null answer has no members, so a refusal gets the fixed description and a success status
    // ends at the missing access_token.
    if (answer.is_discarded()) answer = nullptr;
  }

  // The status is tested after parsing so that the body's own error text can go into the message.
  // With a strict provider, an unreadable body has already ended the call.
  if (status < 200 || status > 299) {
    const std::string description = tx::rejection_description(answer);
    return make_error(fmt::format("{}: {}{}", http::status_line(status), description,
                                  Provider::refusal_note(status, description)));
  }

  SignInTokens<Provider> tokens;
  auto access = tx::string_member(answer, "access_token");
  if (!access) return make_error("Token response has no access_token");
  tokens.access_token = std::move(*access);

  auto refresh_token = tx::string_member(answer, "refresh_token");
  // Where the flag is set, "" must not win over the fallback, or a renewal would trade a working
  // refresh token for an empty one.
  if (refresh_token && !(Provider::kEmptyRefreshTokenIsNone && refresh_token->empty())) {
    tokens.refresh_token = std::move(*refresh_token);
  } else if (fallback_refresh_token) {
    tokens.refresh_token = std::move(*fallback_refresh_token);
  } else {
    return make_error("Token response has no refresh_token");
  }

  tokens.id_token = tx::string_member(answer, "id_token");
  const std::uint64_t lifetime = tx::expires_in(answer).value_or(Provider::kDefaultLifetimeSeconds);
  // The lifetime counts from the moment the answer is read: 3600 at time 1000 gives 4600.
  // Saturation keeps an enormous expires_in from wrapping into the past.
  tokens.expires_at = tx::saturating_add(tx::unix_now(), lifetime);

  const std::optional<Json> claims = tx::answer_claims(tokens.id_token, tokens.access_token);
  // account_of receives the optional itself, so the provider decides what absent claims mean; its
  // error discards the tokens read so far.
  auto account = Provider::account_of(claims);
  if (!account) return account.error();
  tokens.account_id = std::move(*account);
  if (claims) tokens.email = tx::string_member(*claims, "email");
  return tokens;
}

template <class Provider>
Task<Result<SignInTokens<Provider>>> read_token_answer(http::Response response,
                                                       std::optional<std::string> fallback_refresh_token) {
  const int status = response.status();
  std::string body;
  try {
    auto read = response.read_all(tx::kMaxAnswerBytes);
    body = co_await std::move(read);
  } catch (const http::HttpError& e) {
    // This wins over the status: a refusal whose body cannot be read is reported as unreadable,
    // without its status line.
    co_return make_error(fmt::format("Token response unreadable: {}", e.what()));
  }
  co_return tokens_from_answer<Provider>(status, body, std::move(fallback_refresh_token));
}

template <class Provider>
Task<Result<SignInTokens<Provider>>> renew_tokens(http::Client& client, std::string token_url,
                                                  std::string refresh_token,
                                                  tavrin_platform::CancellationToken cancel) {
  // The refresh token is copied here, not moved, because it may be needed again below; after a
  // move the fallback could be an empty string that passes for a token.
  auto send = tx::send_refresh(client, std::move(token_url), refresh_token, Provider::kClientId,
                               Provider::kAcceptsJson, cancel);
  auto sent = co_await std::move(send);
  if (!sent.ok()) co_return sent.error();
  std::optional<std::string> fallback;
  // Without the flag the fallback stays empty, and an answer that brings no refresh token fails.
  if constexpr (Provider::kRenewalKeepsRefreshToken) fallback = std::move(refresh_token);
  auto read = read_token_answer<Provider>(std::move(sent).value(), std::move(fallback));
  co_return co_await std::move(read);
}

// The bodies are not in the header, so a further provider needs all three kinds of instantiation
// listed here.
template Result<SignInTokens<chatgpt::Provider>> tokens_from_answer<chatgpt::Provider>(int, std::string_view,
                                                                                    std::optional<std::string>);
template Result<SignInTokens<grok::Provider>> tokens_from_answer<grok::Provider>(int, std::string_view,
                                                                              std::optional<std::string>);
template Task<Result<SignInTokens<chatgpt::Provider>>> read_token_answer<chatgpt::Provider>(
    http::Response, std::optional<std::string>);
template Task<Result<SignInTokens<grok::Provider>>> read_token_answer<grok::Provider>(http::Response,
                                                                                      std::optional<std::string>);
template Task<Result<SignInTokens<chatgpt::Provider>>> renew_tokens<chatgpt::Provider>(
    http::Client&, std::string, std::string, tavrin_platform::CancellationToken);
template Task<Result<SignInTokens<grok::Provider>>> renew_tokens<grok::Provider>(http::Client&, std::string,
                                                                                 std::string,
                                                                                 tavrin_platform::CancellationToken);

}  // namespace tavrin_provider_auth
