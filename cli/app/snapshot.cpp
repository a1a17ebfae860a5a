#include "cli/app/snapshot.hpp"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "cli/app/app.hpp"
#include "cli/local_store/picture_read.hpp"
#include "platform/log.hpp"
#include "platform/version.hpp"

namespace tavrin::app {

namespace rec = tavrin_platform::record;
namespace log = tavrin_platform::log;

namespace {

constexpr const char* kSnapshotTarget = "tavrin::app";
// The newest messages of each chat the picture shows.
constexpr std::uint64_t kPage = 60;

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

// Whether the copy of a stored message stands for its app form: unless
// its body is one that for_app() slims.
bool same_for_app(const void* union_spec, std::size_t alternative) {
  return union_spec != &model::Body::record_spec() || model::Message::same_for_app(alternative);
}

// The room the chats of one picture reuse from chat to chat.
struct PageText {
  rec::Writer sorted{-1, true};  // for the texts that cannot be copied, and the summaries
  std::string summary;           // a chat's summary, keys sorted
  // The chats whose older history is on the relay only, sorted: read
  // once for the picture, with its pages, rather than once a chat.
  std::vector<std::string> partial;
};

// Appends the "messages" of a chat's frame from its page's rows as they are
// read (the app form of message_page(chat_id, nullopt, kPage), keys
// sorted). Each stored text that is what the record writer writes is
// copied through from the row; any other is read and written. Throws when
// a text does not read, or the read fails.
void append_page(std::string& out, local_store::PageRows& rows, PageText& page) {
  out.push_back('[');
  std::string_view stored;
  for (bool first = true; rows.next(stored); first = false) {
    if (!first) out.push_back(',');
    if (rec::append_sorted_copy<model::Message>(out, stored, same_for_app)) continue;
    page.sorted.out().clear();
    rec::Codec<model::Message>::write(page.sorted, local_store::LocalStore::decode_stored(stored).for_app());
    out.append(page.sorted.out());
  }
  out.push_back(']');
}

// Appends the text of a chat's frame: the summary's sorted text (as a Json
// of it writes) with "has_more" and "messages" in their sorted places.
template <class F>
void append_chat_text(std::string& out, std::string_view summary, bool more, F&& messages) {
  rec::MemberRoom<> members;
  std::size_t n = 0;
  if (!rec::SortedCopy::members(summary, members.data(), rec::kMaxCopiedMembers, n)) {
    throw std::logic_error("a chat summary's text is not one compact object");
  }
  constexpr std::string_view kMore = "has_more";
  constexpr std::string_view kMessages = "messages";
  bool more_written = false;
  bool messages_written = false;
  out.push_back('{');
  const auto comma = [&] {
    if (out.back() != '{') out.push_back(',');
  };
  const auto added_before = [&](std::string_view key) {
    if (!more_written && (key.empty() || key >= kMore)) {
      comma();
      out.append("\"has_more\":");
      out.append(more ? "true" : "false");
      more_written = true;
    }
    if (!messages_written && (key.empty() || key >= kMessages)) {
      comma();
      out.append("\"messages\":");
      messages();
      messages_written = true;
    }
  };
  for (std::size_t k = 0; k < n; ++k) {
    added_before(members[k].key);
    // Set on the Json after the summary, the two replace any of its own.
    if (members[k].key == kMore || members[k].key == kMessages) continue;
    comma();
    out.push_back('"');
    out.append(members[k].key);
    out.append("\":");
    out.append(members[k].value);
  }
  added_before({});
  out.push_back('}');
}

// Writes a chat's summary, keys sorted, into `page.summary`.
void write_summary(const events::ChatSummary& chat, PageText& page) {
  page.sorted.out().clear();
  rec::Codec<events::ChatSummary>::write(page.sorted, chat);
  page.summary.swap(page.sorted.out());
}

// Appends the frame of one chat with its page's rows. A page that cannot
// be read is empty and has no more, as message_page has it.
void append_chat(const events::ChatSummary& chat, local_store::PageRows& rows, PageText& page, std::string& out) {
  write_summary(chat, page);
  const std::size_t start = out.size();
  try {
    const bool more = rows.has_older() || std::binary_search(page.partial.begin(), page.partial.end(), chat.id);
    append_chat_text(out, page.summary, more, [&] { append_page(out, rows, page); });
    return;
  } catch (const std::exception& e) {
    log::error(kSnapshotTarget, "paging transcript", {{"error", e.what()}, {"chat_id", chat.id}});
  }
  out.resize(start);
  append_chat_text(out, page.summary, false, [&] { out.append("[]"); });
}

// Appends the frame of a chat whose page was not read.
void append_unread_chat(const events::ChatSummary& chat, PageText& page, std::string& out) {
  write_summary(chat, page);
  append_chat_text(out, page.summary, false, [&] { out.append("[]"); });
}

// Appends the array of the chats' frames, their pages and which have
// older history on the relay only read in one go.
void append_chats(App& app, const std::vector<events::ChatSummary>& chats, PageText& page, std::string& out) {
  std::vector<std::string> ids;
  ids.reserve(chats.size());
  for (const auto& chat : chats) ids.push_back(chat.id);
  std::size_t next = 0;  // the first chat not yet written
  const auto comma = [&] {
    if (next) out.push_back(',');
  };
  // Chats the store passed over (none unless the read stopped) show no page.
  const auto unread_until = [&](std::size_t i) {
    for (; next < i; ++next) {
      comma();
      append_unread_chat(chats[next], page, out);
    }
  };
  out.push_back('[');
  try {
    local_store::read_picture(
        app.store(), ids, kPage, page.partial,
        [&](std::size_t i, local_store::PageRows& rows) {
          unread_until(i);
          comma();
          append_chat(chats[i], rows, page, out);
          ++next;
        },
        [&](std::size_t i, const std::exception& e) {
          log::error(kSnapshotTarget, "paging transcript", {{"error", e.what()}, {"chat_id", chats[i].id}});
          unread_until(i + 1);
        });
  } catch (const std::exception& e) {
    log::error(kSnapshotTarget, "reading transcripts", {{"error", e.what()}});
  }
  unread_until(chats.size());
  out.push_back(']');
}

}  // namespace

Json snapshot_frame(App& app, std::vector<events::ChatSummary>& chats) {
  // The roster is taken in one go under the State lock, not as a copy of
  // the whole state (its applied ids, Device turns and sync lists).
  auto roster = app.roster_summary();
  chats = std::move(roster.chats);
  const auto machine = app.machine_file();
  Json j = Json::object();
  j["version"] = tavrin_platform::kProductVersion;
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
  page = app.message_page(chat.id, std::nullopt, kPage);
  Json j = rec::to_value(chat);
  j["messages"] = nullptr;
  j["has_more"] = page.more;
  return j;
}

void append_snapshot(App& app, std::string& out) {
  std::vector<events::ChatSummary> chats;
  const Json frame = snapshot_frame(app, chats);
  rec::Writer scratch;
  // The picture goes into room for the last one's size taken at once.
  // Grown step by step, each larger buffer of megabytes comes fresh from
  // the system and is faulted in page by page: that took most of the time.
  static std::atomic<std::size_t> last_size{0};
  const std::size_t start = out.size();
  const std::size_t expected = last_size.load(std::memory_order_relaxed);
  out.reserve(start + expected + expected / 8);
  PageText page;
  append_object_with(out, scratch, frame, "chats", [&] { append_chats(app, chats, page, out); });
  last_size.store(out.size() - start, std::memory_order_relaxed);
}

}  // namespace tavrin::app
