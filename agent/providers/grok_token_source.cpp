/*
 * Obtains Grok tokens through the shared token step, with a renewal that refreshes them and fills
 * gaps in the answer from the old ones. fresh_tokens_from packs the client, endpoints and
 * cancellation token into the callable that the step is given.
 */
#include "agent/providers/grok_token_source.hpp"

#include "agent/providers/token_step.hpp"

namespace tavrin_agent::providers::grok {

namespace http = tavrin_platform::http;
using tavrin_platform::CancellationToken;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// A renewal keeps what the old tokens knew of the account when the answer's
// claims do not say; the id token is the answer's own (or none).
Task<Result<GrokTokens>> renew(std::shared_ptr<http::Client> client, Endpoints endpoints, GrokTokens current,
                               CancellationToken cancel) {
  // The parameters are taken by value and live in the coroutine frame, so the client and old
  // tokens remain valid across the await.
  auto exchange = tavrin_provider_auth::grok::refresh(*client, std::move(endpoints), current.refresh_token, cancel);
  auto renewed = co_await std::move(exchange);
  // A failed refresh is returned unchanged; after a success the old account id or email fills in
  // only where the new one is unset.
  if (renewed.ok()) {
    if (!renewed->account_id) renewed->account_id = current.account_id;
    if (!renewed->email) renewed->email = current.email;
  }
  co_return renewed;
}

struct GrokRenewal {
  std::shared_ptr<http::Client> client;
  Endpoints endpoints;
  CancellationToken cancel;
  Task<Result<GrokTokens>> operator()(const GrokTokens& current) const {
    // Hands renew copies, so its task depends neither on this object nor on `current` staying
    // alive.
    return renew(client, endpoints, current, cancel);
  }
};

}  // namespace

Task<Result<GrokTokens>> fresh_tokens_from(std::shared_ptr<GrokTokenSource> source,
                                           std::shared_ptr<http::Client> client, Endpoints endpoints,
                                           CancellationToken cancel) {
  GrokRenewal renewal{std::move(client), std::move(endpoints), std::move(cancel)};
  auto step = token_step::run<GrokTokens>(std::move(source), std::move(renewal));
  co_return co_await std::move(step);
}

}  // namespace tavrin_agent::providers::grok
