// Where a sign-in based client gets its tokens, and the step every reply of
// such a client runs before its request: use the stored tokens while they
// are valid, renew them at the issuer when they are due, store the renewed
// ones. One shape for every browser sign-in; the ChatGPT and Grok clients
// each use it with their own token record.
#pragma once

#include <memory>

#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"

namespace tavrin_agent::providers {

// Reads and stores the tokens of one sign-in. Implementations are shared
// between threads and called from several tasks at once.
template <class Tokens>
class SignInTokenSource {
 public:
  virtual ~SignInTokenSource() = default;

  // The stored tokens, also when they are due; an error text when there are
  // none (for instance "Grok is not connected").
  virtual tavrin_platform::Task<tavrin_platform::Result<Tokens>> tokens() = 0;
  // Replaces the stored tokens.
  virtual tavrin_platform::Task<tavrin_platform::Result<void>> store(Tokens tokens) = 0;

  // Held by a reply while it renews, so that two replies never spend the
  // same refresh token. Sources over the same stored sign-in should hand out
  // copies of one lock (copies of an AsyncMutex share it); by default each
  // source has its own.
  virtual tavrin_platform::AsyncMutex renewal_lock() const { return renewal_lock_; }

 private:
  tavrin_platform::AsyncMutex renewal_lock_;
};

// The tokens for one reply: the stored ones while they are not due;
// otherwise renewed at the token endpoint of `endpoints` and stored.
// Renewals of one source run one at a time; a reply that waited for
// another's renewal uses the tokens it stored. When a renewal fails but the
// source meanwhile holds other tokens that are not due, those are used.
// Every failure is one error text.

namespace chatgpt {

using tavrin_provider_auth::chatgpt::ChatGptTokens;
using TokenSource = SignInTokenSource<ChatGptTokens>;

// Renewals go to the ChatGPT sign-in issuer unless a test points elsewhere.
tavrin_platform::Task<tavrin_platform::Result<ChatGptTokens>> fresh_tokens_from(
    std::shared_ptr<TokenSource> source, std::shared_ptr<tavrin_platform::http::Client> client,
    tavrin_provider_auth::chatgpt::Endpoints endpoints = tavrin_provider_auth::chatgpt::Endpoints::openai(),
    tavrin_platform::CancellationToken cancel = {});

}  // namespace chatgpt

namespace grok {

using tavrin_provider_auth::grok::Endpoints;
using tavrin_provider_auth::grok::GrokTokens;
using GrokTokenSource = SignInTokenSource<GrokTokens>;

// A renewal keeps the account id and e-mail the answer lacks.
tavrin_platform::Task<tavrin_platform::Result<GrokTokens>> fresh_tokens_from(
    std::shared_ptr<GrokTokenSource> source, std::shared_ptr<tavrin_platform::http::Client> client,
    Endpoints endpoints, tavrin_platform::CancellationToken cancel = {});

}  // namespace grok

}  // namespace tavrin_agent::providers
