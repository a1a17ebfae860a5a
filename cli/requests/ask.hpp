// The asking side of the requests between Devices: work that only the
// Runner of a bot can do (its memory, its command cards, its permission
// questions, its plugins) is sent there as a sealed request, and the sealed
// response that comes back is handed to the one waiter with its id.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "cli/model/request.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::requests {

inline constexpr std::chrono::seconds kAnswerWait{20};

// The requests this Device waits on, by request id, in the App's slot for
// them.
struct Waiters {
  std::mutex mu;
  std::unordered_map<std::string, tavrin_platform::OneShotSender<model::Response>> senders;
};
Waiters& waiters(app::App& app);
tavrin_platform::Result<void> install_waiters(app::App& app);

// Sends `verb` with `body` to the Device and waits for its answer: the
// response's body, or its error text, or why the Device cannot be reached
// or did not answer. The waiting entry lives exactly as long as this call,
// also when the caller is cancelled or goes away. Runs in the caller's task.
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> ask(
    app::App& app, std::string device_id, std::string verb, tavrin_platform::Json body,
    tavrin_platform::CancellationToken cancel = {}, tavrin_platform::Clock::duration wait = kAnswerWait);

// Hands a response to the request waiting for it; false when nobody waits
// (the asker gave up, or never asked).
bool hand_over(app::App& app, model::Response response);

// The applier's entry for a pulled response: hands it over and deletes its
// blob from the relay in a task of its own, whether or not anybody waited.
void deliver(std::shared_ptr<app::App> app, model::Response response, std::string blob_id,
             tavrin_platform::Executor ex);

}  // namespace tavrin::requests
