/*
 * Works off two persistent queues of ids in the State by sending one DELETE per entry. Both public
 * functions run the same loop and differ in the queue, the route prefix and how a refusal is
 * logged. An entry leaves its queue only after the relay has accepted the delete or refused it for
 * good, so an interrupted pass resumes at the same entry.
 */
#include "cli/relay_io/deletes.hpp"

#include <optional>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/relay/relay.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::Task;

namespace {

constexpr const char* kDeletesTarget = "tavrin::sync";

using Queue = std::vector<std::string> app::State::*;

// A refusal the relay will give again however often it is asked.
bool refused_for_good(const RelayError& e) {
  // 404 is final, while 429, 500 or an error without a status is not, and the entry stays queued.
  const auto status = e.status();
  if (!status || *status < 400 || *status > 499) return false;
  return *status != 401 && *status != 410 && *status != 429;
}

// `log_refusal` records an entry dropped after a refusal for good.
template <class LogRefusal>
Task<void> drain(app::App& app, std::string relay, std::string token, Queue queue,
                 const char* route, LogRefusal log_refusal, tavrin_platform::CancellationToken cancel) {
  while (true) {
    // Copies the front entry out, because the list may change while the request below is awaited.
    auto first = app.with_state([&](app::State& s) -> std::optional<std::string> {
      const auto& list = s.*queue;
      if (list.empty()) return std::nullopt;
      return list.front();
    });
    if (!first) co_return;
    try {
      const std::string path = std::string(route) + relay::path_segment(*first);
      co_await app.relay().call("DELETE", relay, path, token, std::nullopt, cancel);
    } catch (const RelayError& e) {
      // Rethrowing skips the erase below, so the entry is still first in the next pass.
      if (!refused_for_good(e)) throw;
      log_refusal(e, *first);
    }
    // Erases by value, not by position, since the queue may have shifted during the request;
    // duplicates of the id go with it. Saving after each entry means a stop repeats at most the
    // delete in progress.
    app.with_state([&](app::State& s) { std::erase(s.*queue, *first); });
    app.save_state();
  }
}

}  // namespace

Task<void> drain_group_deletes(app::App& app, std::string relay, std::string token,
                               tavrin_platform::CancellationToken cancel) {
  auto refused = [](const RelayError& e, const std::string&) {
    log::warn(kDeletesTarget, "relay refused a group delete; dropping", {{"error", e.message()}});
  };
  co_await drain(app, relay, token, &app::State::group_deletes, "groups/", refused, cancel);
}

Task<void> drain_blob_deletes(app::App& app, std::string relay, std::string token,
                              tavrin_platform::CancellationToken cancel) {
  auto refused = [](const RelayError& e, const std::string& id) {
    log::debug(kDeletesTarget, "relay had no such avatar blob; dropping", {{"error", e.message()}, {"id", id}});
  };
  co_await drain(app, relay, token, &app::State::blob_deletes, "blobs/", refused, cancel);
}

}  // namespace tavrin::sync
