// The token step shared by the sign-in based clients, over any token record
// with `refresh_token` and `is_expired` and any source with `tokens`,
// `store` and `renewal_lock`. `renew` turns the due tokens into renewed ones
// (an awaitable result); it is called at most once.
//
// Renewals of one source are single-flight: with rotating refresh tokens,
// two replies spending the same refresh token would see one of them refused
// (or the sign-in revoked). A reply that finds the tokens due takes the
// source's renewal lock and reads the tokens again; when the reply that
// held the lock before it has stored renewed tokens, it uses those instead
// of renewing. The lock is held across the exchange and the store, which is
// why it is an AsyncMutex.
#pragma once

#include <memory>
#include <utility>

#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::providers::token_step {

template <class Tokens, class Source, class Renew>
tavrin_platform::Task<tavrin_platform::Result<Tokens>> run(std::shared_ptr<Source> source, Renew renew) {
  auto read = source->tokens();
  auto first = co_await std::move(read);
  if (!first.ok() || !first->is_expired()) co_return std::move(first);

  auto lock = source->renewal_lock();
  auto acquire = lock.lock();
  auto guard = co_await std::move(acquire);

  auto reread = source->tokens();
  auto latest = co_await std::move(reread);
  if (!latest.ok() || !latest->is_expired()) co_return std::move(latest);
  const Tokens current = std::move(latest).value();

  auto renewal = renew(current);
  auto renewed = co_await std::move(renewal);
  if (renewed.ok()) {
    auto save = source->store(renewed.value());
    auto stored = co_await std::move(save);
    if (!stored.ok()) co_return stored.error();
    co_return std::move(renewed);
  }

  // Refused: tokens that someone else stored meanwhile (the sign-in, or a
  // source sharing the stored record but not this lock) still serve.
  auto check = source->tokens();
  auto again = co_await std::move(check);
  if (again.ok() && again->refresh_token != current.refresh_token && !again->is_expired()) {
    co_return std::move(again);
  }
  co_return std::move(renewed);
}

}  // namespace tavrin_agent::providers::token_step
