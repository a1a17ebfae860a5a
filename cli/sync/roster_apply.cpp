/*
 * Applies what another Device changed to this Device's state, store and running work. A roster
 * replaces the bots, routines and review settings and is merged into the chat list by id; saving
 * is attempted before the removed chats' jobs are cancelled and their removal is announced. A chat
 * operation touches one chat, and a message for an unknown chat creates that chat first.
 */
#include "cli/sync/roster_apply.hpp"

#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"
#include "cli/app/names.hpp"
#include "cli/turns/hooks.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;

namespace {

constexpr const char* kRosterApplyTarget = "tavrin::sync";

// A chat that a message names before any roster did.
model::Chat placeholder_chat(const model::Message& message) {
  // Stands in until a roster lists the id and overwrites this metadata; a roster without the id
  // removes the chat.
  model::Chat c;
  c.id = message.chat_id;
  c.kind = "group";
  c.title = "Chat";
  c.created_at = message.created_at;
  return c;
}

}  // namespace

void apply_roster(app::App& app, model::RosterBlob roster) {
  bool folded = false;
  // The call stands left of `||` so that it runs for every bot; the other way round, the first
  // true would skip the rest.
  for (auto& bot : roster.bots) folded = bot.normalize_description() || folded;

  std::vector<std::string> removed;
  app.with_state([&](app::State& s) {
    s.bots = std::move(roster.bots);
    s.routines = std::move(roster.routines);
    s.auto_review = std::move(roster.auto_review);

    std::unordered_set<std::string> listed;
    listed.reserve(roster.chats.size());
    for (const auto& meta : roster.chats) listed.insert(meta.id);
    std::vector<model::Chat> kept;
    kept.reserve(roster.chats.size());
    for (auto& c : s.chats) {
      if (listed.count(c.id))
        kept.push_back(std::move(c));
      else
        removed.push_back(c.id);
    }
    // Chats already held keep their local order and new ones follow: local A, B, C with roster C,
    // D, A gives A, C, D and removes B.
    std::unordered_map<std::string, std::size_t> at;
    for (std::size_t i = 0; i < kept.size(); ++i) at.emplace(kept[i].id, i);
    for (auto& meta : roster.chats) {
      if (auto it = at.find(meta.id); it != at.end()) {
        // Unread count, usage and compactions stay this Device's own.
        static_cast<model::ChatMeta&>(kept[it->second]) = std::move(meta);
      } else {
        model::Chat c;
        static_cast<model::ChatMeta&>(c) = std::move(meta);
        // Indexed before the push, while the size is still the new chat's position; an id listed
        // twice then updates this entry instead of adding another.
        at.emplace(c.id, kept.size());
        kept.push_back(std::move(c));
      }
    }
    s.chats = std::move(kept);
  });

  try {
    app.store().save_state_deleting_chats(app.state_copy(), removed);
  } catch (const std::exception& e) {
    log::error(kRosterApplyTarget, "saving synced roster", {{"error", e.what()}});
  }
  for (const auto& id : removed) {
    // The Device that removed the chat told the other Runners itself.
    (void)app.cancel_chat(id);
    app.emit(events::Event{events::ChatRemoved{id}});
  }
  shell::sessions(app).close_orphans(app);
  app::prime_names(app);
  app.roster_changed(folded);
}

void apply_chat_op(app::App& app, model::ChatBlob op) {
  if (auto* upsert = std::get_if<model::ChatBlob::Upsert>(&op.value)) {
    auto& message = upsert->message;
    // Asked before the upsert, after which the message would be found; one that is pulled again
    // while still held is not handed to the turn twice.
    const bool hear = std::holds_alternative<model::Author::You>(message.author.value) &&
                      !app.message(message.chat_id, message.id);
    app.with_state([&](app::State& s) {
      for (const auto& c : s.chats)
        if (c.id == message.chat_id) return;
      s.chats.push_back(placeholder_chat(message));
    });
    std::optional<model::Message> heard;
    if (hear) heard = message;
    app.upsert_message(std::move(message), false);
    if (heard) turns::hear_user_message(app, *heard);
  } else if (const auto* remove = std::get_if<model::ChatBlob::Remove>(&op.value)) {
    app.remove_message(remove->chat_id, remove->message_id, false);
  } else if (const auto* clear = std::get_if<model::ChatBlob::ClearUnread>(&op.value)) {
    (void)app.mark_read(clear->chat_id, false);
  }
}

}  // namespace tavrin::sync
