// Events to the app and the read-only views built from the state.
#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/app/snapshot.hpp"
#include "platform/text.hpp"

namespace tavrin::app {

namespace rec = tavrin_platform::record;

// Text of up to 10 bytes comes back whole. Longer text keeps its first and last four bytes, so the
// 12-byte "abcdefghijkl" becomes "mk_abcd…ijkl".
std::string short_key(const std::string& text) {
  if (text.size() <= 10) return text;
  return "mk_" + text.substr(0, 4) + "\u2026" + text.substr(text.size() - 4);
}

void App::emit(events::Event event) {
  if (quiet_.load() && event.is_quietable()) return;
  events_.send(std::move(event));
}

// Takes no state lock itself: roster_summary calls it with state_mu_ held, and this_device_id then
// takes machine_mu_ inside that. The sorted list holds pointers into state.devices, so that vector
// must not change until the loop ends.
std::vector<Json> App::devices_out(const State& state) {
  const auto me = this_device_id();
  std::vector<std::pair<std::pair<bool, std::string>, const model::Device*>> keyed;
  keyed.reserve(state.devices.size());
  // The flag is false for this Device, and false sorts before true, so this Device comes first and
  // the others follow by lowercased name. With "Zed" as this Device, the order is Zed, Alpha,
  // beta. With no device id the name alone decides.
  for (const auto& d : state.devices) keyed.push_back({{!(me && d.id == *me), tavrin_platform::text::ascii_lower(d.name)}, &d});
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  std::vector<Json> out;
  out.reserve(keyed.size());
  for (const auto& [key, d] : keyed) {
    const bool is_me = me && d->id == *me;
    // This Device counts as online even when state.online does not list it.
    const bool online = is_me || state.online.count(d->id) > 0;
    auto seen = state.device_seen.find(d->id);
    const double last_seen = seen != state.device_seen.end() ? static_cast<double>(seen->second)
                                                              : static_cast<double>(d->updated_at);
    Json j = Json::object();
    j["id"] = d->id;
    j["name"] = d->name;
    j["model"] = d->model;
    j["os"] = d->os;
    j["os_version"] = d->os_version;
    j["machine_key"] = short_key(d->id);
    j["is_this_device"] = is_me;
    j["status"] = online ? "online" : "offline";
    j["last_seen"] = last_seen;
    j["plugins"] = rec::to_value(d->plugins);
    out.push_back(std::move(j));
  }
  return out;
}

// Holds state_mu_ throughout, so the lists describe one moment, and takes credentials_mu_ inside
// it. Callers must hold neither.
events::RosterChanged App::roster_summary() {
  events::RosterChanged out;
  std::lock_guard g(state_mu_);
  out.devices = devices_out(state_);
  out.bots = state_.bots;
  out.chats.reserve(state_.chats.size());
  for (const auto& c : state_.chats) out.chats.push_back(events::ChatSummary::of(c));
  out.routines.reserve(state_.routines.size());
  for (const auto& r : state_.routines) out.routines.push_back(routine_out(r));
  out.auto_review = state_.auto_review;
  {
    std::lock_guard cg(credentials_mu_);
    out.providers = credentials_.statuses();
  }
  return out;
}

void App::emit_roster_summary() { emit(events::Event{roster_summary()}); }

namespace {

// chat_frame must run first: the loop reads the page handed to it, which starts out empty.
Json chat_with_messages(App& app, const events::ChatSummary& summary) {
  MessagePageOut page;
  Json j = chat_frame(app, summary, page);
  Json messages = Json::array();
  for (const auto& m : page.messages) messages.push_back(rec::to_value(m));
  j["messages"] = std::move(messages);
  return j;
}

}  // namespace

Json App::chat_for_app(const model::Chat& chat) { return chat_with_messages(*this, events::ChatSummary::of(chat)); }

std::vector<std::string> App::running_chat_ids() {
  std::vector<std::string> ids;
  for (const auto& [job, turn] : known_turns()) ids.push_back(turn.chat_id);
  // A chat with two jobs appears twice in known_turns, and unique drops only neighbouring repeats,
  // hence the sort: b, a, b becomes a, b, b and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

Json App::snapshot() {
  std::vector<events::ChatSummary> chat_list;
  Json j = snapshot_frame(*this, chat_list);
  Json chats = Json::array();
  for (const auto& c : chat_list) chats.push_back(chat_with_messages(*this, c));
  j["chats"] = std::move(chats);
  return j;
}

State App::state_copy() const {
  std::lock_guard g(state_mu_);
  return state_;
}

// Copies these four fields and leaves the rest at their defaults, which spares metadata_copy the
// full copy that state_copy makes.
State metadata_of(const State& state) {
  State out;
  out.auto_review = state.auto_review;
  out.last_seq = state.last_seq;
  out.machine_blob_hash = state.machine_blob_hash;
  out.credentials_uploaded = state.credentials_uploaded;
  return out;
}

State App::metadata_copy() const {
  std::lock_guard g(state_mu_);
  return metadata_of(state_);
}

}  // namespace tavrin::app
