/*
 * Carries one cancel signal from a token to its callbacks, child tokens and waiting coroutines.
 * Registering a callback, adding a child and cancelling take the same mutex and check the flag
 * under it, so a latecomer sees the flag instead of joining a list already emptied. The links to
 * children and from registrations are weak, so neither keeps a state alive.
 */
#include "platform/cancel.hpp"

#include <boost/asio/io_context.hpp>

#include "platform/log.hpp"

namespace tavrin_platform {

CancellationToken::Registration& CancellationToken::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    // Id 0 marks an empty registration, so the source's destructor won't erase the callback now
    // owned here.
    o.id_ = 0;
  }
  return *this;
}

void CancellationToken::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::lock_guard g(s->mu);
    // Erases nothing once cancel() has swapped the map out, and does not wait for a callback
    // already running.
    s->callbacks.erase(id_);
  }
  id_ = 0;
  state_.reset();
}

bool is_strand(const Executor& ex) {
  // The strands the program makes: of the runtime's executor, and of an
  // io_context's own.
  return ex.target<boost::asio::strand<Executor>>() != nullptr ||
         ex.target<boost::asio::strand<boost::asio::io_context::executor_type>>() != nullptr;
}

Executor serialised(const Executor& ex) { return is_strand(ex) ? ex : Executor(boost::asio::make_strand(ex)); }

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

void CancellationToken::cancel() const {
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<detail::TokenState>> children;
  std::vector<detail::Wake> waiters;
  {
    std::lock_guard g(state_->mu);
    if (state_->cancelled.load(std::memory_order_relaxed)) return;
    state_->cancelled.store(true, std::memory_order_release);
    // The lists are moved out under the lock and worked through after its release, so a callback
    // may reset its registration or use this token without deadlocking on mu.
    callbacks.swap(state_->callbacks);
    children.swap(state_->children);
    waiters = state_->waiters.take_all();
  }
  for (auto& [id, fn] : callbacks) {
    try {
      fn();
    } catch (const std::exception& e) {
      // A failing callback must not keep the others from running.
      log::warn("tavrin::runtime", "a cancellation callback failed", {{"error", e.what()}});
    }
  }
  for (auto& weak : children) {
    if (auto c = weak.lock()) CancellationToken(std::move(c)).cancel();
  }
  detail::complete_all(std::move(waiters));
}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<detail::TokenState>();
  std::lock_guard g(state_->mu);
  if (state_->cancelled.load(std::memory_order_relaxed)) {
    c->cancelled.store(true);
  } else {
    auto& kids = state_->children;
    // Forget children that are gone so a long-lived parent does not grow.
    if (kids.size() >= 16 && kids.size() % 16 == 0) {
      // Sweeps only at sizes 16, 32, 48 and so on: 16 entries with 10 expired shrink to 6, while
      // 16 live ones are next swept at 32.
      std::erase_if(kids, [](const auto& w) { return w.expired(); });
    }
    kids.push_back(c);
  }
  return CancellationToken(std::move(c));
}

CancellationToken::Registration CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard g(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      auto id = state_->next_id++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // Runs with the lock released; an exception from fn goes to the caller here, whereas cancel()
  // logs a std::exception and carries on.
  fn();
  return Registration();
}

Task<void> CancellationToken::cancelled() const {
  // This copy keeps the mutex and wait queue alive while suspended, even if the token goes.
  auto s = state_;
  co_await detail::park(s, s->mu, s->waiters, [&] { return s->cancelled.load(std::memory_order_relaxed); });
}

Task<bool> sleep_for(Clock::duration d, const CancellationToken& token) {
  if (token.is_cancelled()) co_return false;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_return co_await or_cancel(token, timer.async_wait(boost::asio::use_awaitable));
}

Task<void> sleep_for(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace tavrin_platform
