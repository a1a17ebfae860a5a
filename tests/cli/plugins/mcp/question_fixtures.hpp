// Helpers of the permission tests: a timer the test fires itself, waits for
// the App's message events, and asks run on the shared runtime.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "cli/app/app.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "platform/channel.hpp"
#include "support/async.hpp"

namespace tavrin_test {

// Stands in for the 600 s: every wait parks until `fire`.
struct ManualTimer {
  struct Shared {
    tavrin_platform::Sender<int> tx;
    tavrin_platform::Receiver<int> rx;
    std::atomic<long long> asked_seconds{0};
  };
  std::shared_ptr<Shared> shared = [] {
    auto [tx, rx] = tavrin_platform::unbounded_channel<int>();
    auto s = std::make_shared<Shared>();
    s->tx = std::move(tx);
    s->rx = std::move(rx);
    return s;
  }();

  void install(tavrin::app::App& app) {
    auto& timer = tavrin::plugins::mcp::questions(app).timer;
    timer = [s = shared](std::chrono::seconds wait) -> tavrin_platform::Task<void> {
      s->asked_seconds = wait.count();
      co_await s->rx.recv();
    };
  }
  void fire() { shared->tx.try_send(1); }
};

// The next message event (added or updated) whose message satisfies `want`.
template <class Want>
tavrin_platform::Task<tavrin::model::Message> next_message(tavrin::app::EventReceiver& rx, Want want) {
  for (;;) {
    auto r = co_await rx.recv();
    auto* v = std::get_if<tavrin_platform::BroadcastValue<tavrin::events::Event>>(&r);
    if (!v) continue;
    if (auto* a = std::get_if<tavrin::events::MessageAdded>(&v->value.value); a && want(a->message)) {
      co_return a->message;
    }
    if (auto* u = std::get_if<tavrin::events::MessageUpdated>(&v->value.value); u && want(u->message)) {
      co_return u->message;
    }
  }
}

inline std::size_t open_questions(tavrin::app::App& app) {
  auto& open = tavrin::plugins::mcp::questions(app);
  std::lock_guard g(open.mu);
  return open.waiting.size();
}

}  // namespace tavrin_test
