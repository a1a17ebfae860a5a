// Making sure the relay knows this machine before a call that needs its
// bearer token: the registration under the identity and the token with one
// re-registration when the relay has forgotten the machine.
#pragma once

#include <memory>
#include <string>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

// When machine.json is not yet registered: registers the machine with the
// identity on the relay, queues the account-key blob, the roster and the
// chat history, and marks machine.json registered. Throws RelayError.
tavrin_platform::Task<void> ensure_registered(app::App& app, const std::string& relay,
                                              tavrin_platform::CancellationToken cancel = {});

// The relay client's cached or fresh bearer token; when the relay does not
// know the machine (404) and this Device holds the identity, it registers
// the machine again and tries once more. Throws RelayError.
tavrin_platform::Task<std::string> token_or_register(app::App& app, const std::string& relay,
                                                     tavrin_platform::CancellationToken cancel = {});

}  // namespace tavrin::sync
