#include "cli/app/snapshot.hpp"

#include "cli/app/app.hpp"
#include "platform/sorted_text.hpp"

namespace tavrin::app {

namespace rec = tavrin_platform::record;

namespace {

// One writer writes every small piece in turn: between whole values it has
// no object or array open, so its text can be appended and cleared.

// Appends the Writer's text of a Json.
void append_json(std::string& out, rec::Writer& scratch, const Json& value) {
  scratch.out().clear();
  scratch.json(value);
  out.append(scratch.out());
}

// Appends the object `j` with the value of its member `key` (a placeholder
// in `j`) appended by `append_value`, in that member's sorted place.
template <class F>
void append_object_with(std::string& out, rec::Writer& scratch, const Json& j, std::string_view key,
                        F&& append_value) {
  out.push_back('{');
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    scratch.out().clear();
    scratch.string(it.key());
    out.append(scratch.out());
    out.push_back(':');
    if (it.key() == key) {
      append_value();
    } else {
      append_json(out, scratch, it.value());
    }
  }
  out.push_back('}');
}

}  // namespace

Json snapshot_frame(App& app, std::vector<events::ChatSummary>& chats) {
  // The roster is taken in one go under the State lock, not as a copy of
  // the whole state (its applied ids, Device turns and sync lists).
  auto roster = app.roster_summary();
  chats = std::move(roster.chats);
  const auto machine = app.machine_file();
  Json j = Json::object();
  j["version"] = kVersion;
  j["has_identity"] = machine.has_value();
  j["is_identity_device"] = app.is_identity_device();
  j["identity_id"] = machine ? Json(keys::identity_id(machine->identity_pubkey)) : Json(nullptr);
  const auto me = app.this_device_id();
  j["this_device_id"] = me ? Json(*me) : Json(nullptr);
  const auto url = app.relay_url();
  j["relay_url"] = url ? Json(*url) : Json(nullptr);
  j["relay_connected"] = app.relay_connected().load();
  j["relay_update_required"] = app.relay_update_required().load();
  const auto problem = app.relay_problem();
  j["relay_error"] = problem ? rec::to_value(*problem) : Json(nullptr);
  j["devices"] = std::move(roster.devices);
  j["bots"] = rec::to_value(roster.bots);
  j["chats"] = nullptr;
  j["routines"] = std::move(roster.routines);
  j["auto_review"] = rec::to_value(roster.auto_review);
  j["providers"] = rec::to_value(roster.providers);
  j["running_chat_ids"] = app.running_chat_ids();
  j["running_turns"] = app.running_turns();
  return j;
}

Json chat_frame(App& app, const events::ChatSummary& chat, MessagePageOut& page) {
  page = app.message_page(chat.id, std::nullopt, 60);
  Json j = rec::to_value(chat);
  j["messages"] = nullptr;
  j["has_more"] = page.more;
  return j;
}

void append_snapshot(App& app, std::string& out) {
  std::vector<events::ChatSummary> chats;
  const Json frame = snapshot_frame(app, chats);
  rec::Writer scratch;
  MessagePageOut page;
  append_object_with(out, scratch, frame, "chats", [&] {
    out.push_back('[');
    for (std::size_t c = 0; c < chats.size(); ++c) {
      if (c) out.push_back(',');
      const Json chat = chat_frame(app, chats[c], page);
      append_object_with(out, scratch, chat, "messages", [&] {
        out.push_back('[');
        for (std::size_t m = 0; m < page.messages.size(); ++m) {
          if (m) out.push_back(',');
          scratch.out().clear();
          rec::Codec<model::Message>::write(scratch, page.messages[m]);
          rec::append_sorted_keys(out, scratch.out());
        }
        out.push_back(']');
      });
    }
    out.push_back(']');
  });
}

}  // namespace tavrin::app
