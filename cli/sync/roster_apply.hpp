// Bringing this Device in line with a roster or a chat operation that
// another Device uploaded. A roster is applied whole, whatever its time:
// the last roster pulled decides the bots, routines, Auto-review settings
// and which chats exist. Chat operations are applied one message at a time
// and never queued back to the relay.
#pragma once

#include "cli/model/auto_review.hpp"
#include "cli/model/message.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

// A chat the roster no longer lists goes with its messages, history place,
// queued blobs, running jobs and command sessions. Bots that still carried
// separate instructions are folded and the corrected roster is sent back.
void apply_roster(app::App& app, model::RosterBlob roster);

// Stores, removes or marks read without echo; a user message new to this
// Device is handed to the turn running in its chat.
void apply_chat_op(app::App& app, model::ChatBlob op);

}  // namespace tavrin::sync
