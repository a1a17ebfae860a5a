// The picture the app is sent whole (App::snapshot()), in its two forms: a
// Json for the methods and events that carry it as a value, and the text
// a connection is sent, written without building that Json. The small
// parts (identity, relay, roster, providers, running work) are built the
// same way for both; the chats' messages, nearly all of the bytes, go
// from their records to text with their keys in the order a Json keeps,
// so the text is the Json's, byte for byte.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"

namespace tavrin::events {
struct ChatSummary;
}

namespace tavrin::app {

class App;
struct MessagePageOut;

// The picture without its chats: every member, "chats" null. `chats` gets
// the chats to fill it with, in order.
tavrin_platform::Json snapshot_frame(App& app, std::vector<events::ChatSummary>& chats);

// A chat's summary with "has_more" for its newest page and "messages" null;
// the page, in app form, is left in `page`.
tavrin_platform::Json chat_frame(App& app, const events::ChatSummary& chat, MessagePageOut& page);

// Appends the text of App::snapshot() (as record::Writer writes a Json).
void append_snapshot(App& app, std::string& out);

}  // namespace tavrin::app
