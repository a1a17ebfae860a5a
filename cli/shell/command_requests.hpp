// Typing into, and stopping, the command that a command card shows: the one
// rule behind the local API's "bash.stdin" and "bash.stop" and the same
// verbs when another Device asks this Runner for them.
#pragma once

#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::shell {

// `body` holds "chat_id", "message_id" and, for "bash.stdin", "text" (typed
// when it is a string) and "enter" (a carriage return follows unless it is
// false). Gives {"sent": true} or {"stopped": true}, or the sentence that
// says why nothing was typed or stopped. Typing gives up after 5 seconds.
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> serve(app::App& app, std::string verb,
                                                                            tavrin_platform::Json body);

}  // namespace tavrin::shell
