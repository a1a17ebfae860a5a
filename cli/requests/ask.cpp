/*
 * Carries one request to another Device and suspends the calling task until its response comes
 * back. `ask` seals the request to the target's key, files a one-shot sender under the request id,
 * pushes the blob and waits on the receiver. On the way back, `deliver` passes a pulled response
 * to `hand_over`, which takes the sender with that id out of the map and sends through it. The map
 * in the App's slot is what links the two sides, and its mutex is held for each lookup and change
 * but not while waiting or sending.
 */
#include "cli/requests/ask.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/message.hpp"
#include "cli/relay_io/consumed.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"

namespace tavrin::requests {

using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

// The waiting entry of one request, removed however the wait ends.
class Pending {
 public:
  Pending(app::App& app, std::string id, tavrin_platform::OneShotSender<model::Response> tx)
      : waiters_(waiters(app)), id_(std::move(id)) {
    std::lock_guard g(waiters_.mu);
    waiters_.senders.insert_or_assign(id_, std::move(tx));
  }
  ~Pending() {
    // Declared before the guard, so it is destroyed after the mutex is released; the live sender
    // is never dropped under the lock.
    tavrin_platform::OneShotSender<model::Response> gone;
    std::lock_guard g(waiters_.mu);
    auto it = waiters_.senders.find(id_);
    // The usual case after an answer: `hand_over` has already taken the entry out.
    if (it == waiters_.senders.end()) return;
    gone = std::move(it->second);
    waiters_.senders.erase(it);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

 private:
  Waiters& waiters_;
  std::string id_;
};

}  // namespace

Waiters& waiters(app::App& app) { return app.slot<Waiters>(); }

tavrin_platform::Result<void> install_waiters(app::App& app) {
  app.install<Waiters>();
  return {};
}

Task<Result<Json>> ask(app::App& app, std::string device_id, std::string verb, Json body,
                       tavrin_platform::CancellationToken cancel, tavrin_platform::Clock::duration wait) {
  const auto device = app.device(device_id);
  if (!device) co_return Error{"That bot is assigned to a Runner this Device does not know yet."};
  if (device->box_pubkey.empty()) co_return Error{device->name + " has not shared its key yet."};
  if (!app.relay_url()) co_return Error{"No relay is configured, so this Device cannot reach " + device->name + "."};
  if (!app.device_is_online(device_id)) co_return Error{device->name + " is offline."};

  model::Request request;
  request.id = "req-" + model::uuid_v4();
  request.verb = std::move(verb);
  request.requested_by = app.this_device_id().value_or("");
  request.body = std::move(body);
  request.created_at = model::now_seconds();
  // Sealing comes before the waiting entry is made, so a failure here leaves nothing filed and
  // nothing pushed.
  auto sealed = crypto::seal_json(device->box_pubkey, request);
  if (!sealed) co_return sealed.error();

  auto [tx, rx] = tavrin_platform::oneshot<model::Response>();
  // Filed before the push, since an answer that arrived first would find no waiter and be lost.
  const Pending pending(app, request.id, std::move(tx));
  app.push_blob(model::blob_kind::kRequest, device_id, std::move(*sealed));

  auto receive = rx.get();
  auto timed = tavrin_platform::with_timeout(wait, std::move(receive));
  // The result is wrapped in three layers: the outer is empty on cancel, the next when `wait` runs
  // out, the innermost when the sender went away without sending.
  auto raced = co_await tavrin_platform::or_cancel(cancel, std::move(timed));
  if (!raced) co_return Error{"Operation aborted"};
  if (!*raced || !**raced) co_return Error{device->name + " did not answer in time."};
  model::Response response = std::move(***raced);
  if (response.error) co_return Error{*response.error};
  co_return std::move(response.body);
}

bool hand_over(app::App& app, model::Response response) {
  tavrin_platform::OneShotSender<model::Response> waiter;
  {
    auto& waiting = waiters(app);
    std::lock_guard g(waiting.mu);
    auto it = waiting.senders.find(response.request_id);
    if (it == waiting.senders.end()) return false;
    waiter = std::move(it->second);
    // Erased under the same lock as the lookup, so a second response with this id finds nobody and
    // gives false.
    waiting.senders.erase(it);
  }
  return waiter.send(std::move(response));
}

void deliver(std::shared_ptr<app::App> app, model::Response response, std::string blob_id,
             tavrin_platform::Executor ex) {
  hand_over(*app, std::move(response));
  sync::spawn_delete_remote_blob(std::move(app), std::move(blob_id), ex, "deleting a consumed response");
}

}  // namespace tavrin::requests
