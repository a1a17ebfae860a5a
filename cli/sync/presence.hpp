// Which Devices of the identity exist and hold a sync socket, copied from
// the relay's machine list into the roster state, and the unpairing of
// another Device.
#pragma once

#include <string>

#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
struct State;
}  // namespace tavrin::app

namespace tavrin::sync {

// Lists the machines, marks Devices online or offline, fills missing box
// keys and drops the Devices (and their live turns) the relay no longer
// lists. Throws relay::RelayError; nothing changes before the reply is read.
tavrin_platform::Task<void> refresh_presence(app::App& app, std::string relay, std::string token,
                                             tavrin_platform::CancellationToken cancel = {});

// The relay was lost: every other Device reads as offline (their reported
// turns stay until the next refresh). True when the relay had been marked
// connected.
bool disconnected(app::App& app);

bool online(const app::State& state, const std::string& id);

// Revokes another Device's machine on the relay and removes it here; a 404
// counts as done. The error texts never carry the relay URL or keys.
tavrin_platform::Task<tavrin_platform::Result<void>> unpair_device(app::App& app, std::string id);

}  // namespace tavrin::sync
