// Pairing a further Device into the identity through a relay mailbox. The
// Device that holds identity.json (the holder) opens the mailbox and shows
// the pairing string; the new Device (the joiner) seals a request to the
// string's one-time key, and the holder registers the joiner's machine and
// seals back the identity's public keys and the account key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cli/identity/pairing_string.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::pairing {

using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

// The limits of the exchange; tests shorten them.
struct Timings {
  std::chrono::milliseconds holder_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds joiner_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds poll{1500};
};
Timings timings();
void set_timings(Timings t);

struct Started {
  std::string nonce;
  std::string pairing_string;
};

// ---- the holder ----
// Opens the mailbox and starts the waiting task; returns at once.
Task<Result<Started>> start(std::shared_ptr<app::App> app);
// The waiting task's body: the summary of the joined Device, or the error.
Task<Result<Json>> wait_for_request(app::App& app, std::string nonce, std::string relay_url);
// Removes the pending pairing, ends its wait and closes the mailbox in the
// background. An unknown nonce changes nothing.
void cancel(std::shared_ptr<app::App> app, const std::string& nonce, tavrin_platform::Executor ex);
// {"state": "waiting"}, {"state": "completed", "device"} or
// {"state": "failed", "error"}; "Unknown pairing" for a nonce without entry.
Json status(app::App& app, const std::string& nonce);

// ---- the joiner ----
// The whole join: the result {"id", "identity_id", "name", "os"}.
Task<Result<Json>> accept(app::App& app, std::string pairing_string, std::optional<std::string> device_name);
// Cancels the join in progress, if any.
void abort(app::App& app);

}  // namespace tavrin::pairing
