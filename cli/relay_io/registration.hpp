// This machine's standing on the relay: registering it under the identity,
// getting a bearer token (registering again when the relay has forgotten
// the machine), revoking it before the identity is left, and deleting the
// whole identity on the relay.
//
// The relay operations throw `relay::RelayError`, as the relay client does.
#pragma once

#include <chrono>
#include <string>

#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

inline constexpr std::chrono::seconds kRevokeLimit{5};

// Registers this machine with the identity key. Only the Device holding
// identity.json can; a registration of a machine already marked registered
// (the relay forgot it) queues the account key, the roster and every chat's
// history again and restarts from a first quiet sync.
tavrin_platform::Task<void> ensure_registered(app::App& app, std::string relay,
                                              tavrin_platform::CancellationToken cancel = {});

// The bearer token; on the identity Device a sign-in answered 404 registers
// the machine again and retries once.
tavrin_platform::Task<std::string> token_or_register(app::App& app, std::string relay,
                                                     tavrin_platform::CancellationToken cancel = {});

// Asks the relay to revoke this machine, giving up (and cancelling the
// transfer) after `limit`. Failures are only logged.
tavrin_platform::Task<void> revoke_self(app::App& app,
                                        tavrin_platform::Clock::duration limit = kRevokeLimit);

// Deletes the identity on the relay; succeeds at once without a relay.
tavrin_platform::Task<tavrin_platform::Result<void>> delete_identity(app::App& app);

}  // namespace tavrin::sync
