/*
 * Supplies the token step of the sign-in clients, with one template path for ChatGPT and Grok.
 * Each public fresh_tokens_from picks a provider type and calls fresh_tokens, which packs client,
 * endpoints and cancellation token into a Renewal. token_step::run receives that together with the
 * token source, and calling the Renewal runs renew against the provider's token endpoint.
 */
#include "agent/providers/sign_in_token_source.hpp"

#include "agent/providers/token_step.hpp"

namespace tavrin_agent::providers {

namespace http = tavrin_platform::http;
using tavrin_platform::CancellationToken;
using tavrin_platform::Result;
using tavrin_platform::Task;
using tavrin_provider_auth::SignInTokens;

namespace {

// Parameters are taken by value because the coroutine can outlive the call that created it; its
// frame keeps the client, the endpoints and the old tokens alive across the await.
template <class Provider>
Task<Result<SignInTokens<Provider>>> renew(std::shared_ptr<http::Client> client, typename Provider::Endpoints endpoints,
                                           SignInTokens<Provider> current, CancellationToken cancel) {
  auto exchange = tavrin_provider_auth::renew_tokens<Provider>(*client, endpoints.token(), current.refresh_token, cancel);
  auto renewed = co_await std::move(exchange);
  // What the old tokens knew of the account stays when the answer's claims
  // do not say, where the provider's renewals work so; the id token is
  // always the answer's own.
  if constexpr (Provider::kRenewalKeepsKnownIdentity) {
    if (renewed.ok()) {
      // Only gaps are filled: an account id or e-mail in the answer wins over the old one.
      if (!renewed->account_id) renewed->account_id = current.account_id;
      if (!renewed->email) renewed->email = current.email;
    }
  }
  co_return renewed;
}

// Binds everything a renewal needs except the tokens, which come in with the call.
template <class Provider>
struct Renewal {
  std::shared_ptr<http::Client> client;
  typename Provider::Endpoints endpoints;
  CancellationToken cancel;
  Task<Result<SignInTokens<Provider>>> operator()(const SignInTokens<Provider>& current) const {
    // Passes copies of the members, so the object stays usable for another call and the task does
    // not refer back to it.
    return renew<Provider>(client, endpoints, current, cancel);
  }
};

template <class Provider>
Task<Result<SignInTokens<Provider>>> fresh_tokens(std::shared_ptr<SignInTokenSource<SignInTokens<Provider>>> source,
                                                  std::shared_ptr<http::Client> client,
                                                  typename Provider::Endpoints endpoints, CancellationToken cancel) {
  Renewal<Provider> renewal{std::move(client), std::move(endpoints), std::move(cancel)};
  auto step = token_step::run<SignInTokens<Provider>>(std::move(source), std::move(renewal));
  co_return co_await std::move(step);
}

}  // namespace

namespace chatgpt {

// Not a coroutine itself: it moves its arguments into the frame of fresh_tokens and returns that
// task.
Task<Result<ChatGptTokens>> fresh_tokens_from(std::shared_ptr<TokenSource> source,
                                              std::shared_ptr<http::Client> client,
                                              tavrin_provider_auth::chatgpt::Endpoints endpoints,
                                              CancellationToken cancel) {
  return fresh_tokens<tavrin_provider_auth::chatgpt::Provider>(std::move(source), std::move(client),
                                                               std::move(endpoints), std::move(cancel));
}

}  // namespace chatgpt

namespace grok {

// The provider type alone decides the token record, the endpoints and whether a renewal keeps the
// known identity.
Task<Result<GrokTokens>> fresh_tokens_from(std::shared_ptr<GrokTokenSource> source,
                                           std::shared_ptr<http::Client> client, Endpoints endpoints,
                                           CancellationToken cancel) {
  return fresh_tokens<tavrin_provider_auth::grok::Provider>(std::move(source), std::move(client),
                                                            std::move(endpoints), std::move(cancel));
}

}  // namespace grok

}  // namespace tavrin_agent::providers
