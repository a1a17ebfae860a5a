// The one way a change reaches the store: a commit of a State edit, message
// rows or both, with the relay blobs they carry and everything an earlier
// failed write left owed, in one transaction.
#include <SQLiteCpp/Exception.h>
#include <sqlite3.h>

#include <algorithm>

#include "cli/app/app.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::app {

namespace log = tavrin_platform::log;
namespace rec = tavrin_platform::record;
using tavrin_platform::Error;

namespace {

constexpr const char* kCommitTarget = "tavrin::app";

// Failures that pass: another connection holds the lock, the disk is full
// or failing for now. Anything else (a constraint) fails the same way again.
bool passes(int sqlite_code) {
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
      return true;
    default:
      return false;
  }
}

// What the person is told failed, for the store's error code.
std::string refusal(int sqlite_code, const std::string& error) {
  switch (sqlite_code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "the database is locked by another program";
    case SQLITE_FULL:
      return "the disk is full";
    case SQLITE_READONLY:
      return "the database is read-only";
    case SQLITE_IOERR:
      return "the disk could not write it (" + error + ")";
    case SQLITE_CANTOPEN:
      return "the database could not be opened";
    case SQLITE_NOMEM:
      return "out of memory";
    default:
      return error;
  }
}

model::Chat* chat_in(State& s, const std::string& id) {
  for (auto& c : s.chats)
    if (c.id == id) return &c;
  return nullptr;
}

// What a stored message changes in its chat's unread count, from the
// version stored before it.
struct Counting {
  bool counts = false;   // the message counts as unread
  bool cleared = false;  // the user's new message set the count back to 0
};

Counting count_unread(model::Chat& chat, const model::Message& message, const std::optional<model::Message>& previous,
                      bool watched) {
  Counting out;
  if (!(previous && previous->counts_unread())) {
    out.counts = message.counts_unread();
    if (out.counts && !watched) ++chat.unread_count;
  }
  if (!previous && std::holds_alternative<model::Author::You>(message.author.value) && chat.unread_count != 0) {
    chat.unread_count = 0;
    out.cleared = true;
  }
  return out;
}

}  // namespace

std::string could_not_save(const std::string& what) { return "Could not save the change: " + what; }

Result<void> App::commit(Change change) { return write_change(std::move(change), Way::Answer); }

App::Pending App::pending(model::Message message, bool push) {
  Pending p;
  // Written once: the row, the app's event and the relay blob carry the
  // same bytes (a streamed reply's whole text so far).
  p.json = std::make_shared<const std::string>(rec::to_text(message));
  if (push) p.item = chat_upsert_item(message, *p.json);
  p.message = std::move(message);
  return p;
}

void App::owe_messages(std::vector<Pending> messages) {
  std::vector<std::string> chats;
  {
    std::lock_guard g(owed_mu_);
    for (auto& m : messages) {
      auto it = std::find_if(unsaved_messages_.begin(), unsaved_messages_.end(),
                             [&](const Pending& o) { return o.message.id == m.message.id; });
      if (it != unsaved_messages_.end()) {
        *it = std::move(m);
      } else {
        // Said once a message; its later versions replace it quietly.
        log::warn(kCommitTarget, "keeping a message until the store takes it",
                  {{"chat_id", m.message.chat_id}, {"message_id", m.message.id}});
        unsaved_messages_.push_back(std::move(m));
      }
    }
    for (const auto& o : unsaved_messages_)
      if (std::find(chats.begin(), chats.end(), o.message.chat_id) == chats.end()) chats.push_back(o.message.chat_id);
  }
  owed_chats_.send(std::move(chats));
}

Result<void> App::write_change(Change change, Way way) {
  // Message rows are written, and announced, in one order: a change that
  // writes any (and every commit and retry, which carry the owed ones)
  // holds the message lock from before its write to its last event.
  const bool with_messages = way != Way::Owe || !change.messages.empty();
  std::unique_lock message_guard(message_mu_, std::defer_lock);
  if (with_messages) message_guard.lock();
  std::vector<Pending> fresh;
  fresh.reserve(change.messages.size());
  for (auto& m : change.messages) fresh.push_back(pending(std::move(m), change.push));
  change.messages.clear();

  std::unique_lock save(save_mu_);
  if (way != Way::Answer && change.edit) {
    // A change of the process's own is never refused: it goes into the
    // State now, and a failed write leaves it owed.
    Result<void> edited;
    {
      std::lock_guard g(state_mu_);
      edited = change.edit(state_);
    }
    if (!edited) return edited;
    change.edit = nullptr;
    change.whole_state = true;
  }
  const auto anything_owed = [&] {
    return state_unsaved_ || !unsaved_items_.empty() || !unsaved_messages_.empty();
  };
  if (way == Way::Retry && !anything_owed()) return {};
  if (way == Way::Owe && !fresh.empty() && anything_owed()) {
    // The store refused a write that is not yet retried: this one joins
    // what is owed without a try of its own (which would wait out the busy
    // time again), and the retry or the next commit writes it all.
    for (auto& item : change.items) unsaved_items_.push_back(Owed{std::move(item), {}});
    if (change.mark && !unsaved_items_.empty()) unsaved_items_.back().mark = change.mark;
    if (change.whole_state) state_unsaved_ = true;
    owe_messages(std::move(fresh));
    save_retry_.notify_one();
    if (change.roster || change.announce) emit_roster_summary();
    return {};
  }

  // The roster blob of the change, built from the State it writes.
  std::optional<OutboxItem> roster;
  for (;;) {
    const bool owed_before = state_unsaved_ || !unsaved_items_.empty();
    const bool whole = change.whole_state || change.edit || change.roster || !change.deleted_chats.empty() ||
                       owed_before;
    State copy;
    {
      std::lock_guard g(state_mu_);
      copy = whole ? state_ : outbox_item_state(state_);
    }
    if (change.edit) {
      if (auto edited = change.edit(copy); !edited) return edited;
    }
    if (change.roster && change.push && !roster) roster = roster_item_of(copy);

    // The rows: what is owed, in its order, each replaced by a newer
    // version this change brings; then the rest of this change's. A row of
    // a chat the State does not hold (any more) is not written.
    std::vector<Pending*> rows_of;
    if (with_messages) {
      std::vector<bool> taken(fresh.size(), false);
      for (auto& owed : unsaved_messages_) {
        Pending* row = &owed;
        for (std::size_t i = 0; i < fresh.size(); ++i) {
          if (fresh[i].message.id != owed.message.id) continue;
          row = &fresh[i];
          taken[i] = true;
        }
        rows_of.push_back(row);
      }
      for (std::size_t i = 0; i < fresh.size(); ++i)
        if (!taken[i]) rows_of.push_back(&fresh[i]);
      std::erase_if(rows_of, [&](const Pending* p) { return !chat_in(copy, p->message.chat_id); });
    }
    std::vector<bool> watched(rows_of.size(), false);
    for (std::size_t i = 0; i < rows_of.size(); ++i) watched[i] = is_watching(rows_of[i]->message.chat_id);

    // The blobs: those owed, the change's own, its roster blob; the rows'
    // chat operations join once the rows are written and changed.
    std::vector<const OutboxItem*> items;
    for (const auto& o : unsaved_items_) items.push_back(&o.item);
    for (const auto& i : change.items) items.push_back(&i);
    if (roster) items.push_back(&*roster);
    for (const auto* item : items) remember_applied(copy, item->id);
    for (const auto& o : unsaved_items_)
      if (o.mark) o.mark(copy);
    if (change.mark) change.mark(copy);

    const std::size_t before_rows = items.size();
    std::vector<Counting> counted(rows_of.size());
    std::vector<OutboxItem> clears;  // "clear_unread" of a watched chat a counting message reached
    clears.reserve(rows_of.size());
    auto plan = [&](const std::vector<local_store::Upsert>& written) {
      for (std::size_t i = 0; i < rows_of.size(); ++i) {
        if (!written[i].changed) continue;
        const auto& message = rows_of[i]->message;
        counted[i] = count_unread(*chat_in(copy, message.chat_id), message, written[i].previous, watched[i]);
        if (rows_of[i]->item) items.push_back(&*rows_of[i]->item);
        if (!counted[i].counts || !watched[i]) continue;
        const bool queued = std::any_of(clears.begin(), clears.end(), [&](const OutboxItem& c) {
          return c.group_name == model::relay_name(message.chat_id);
        });
        if (queued) continue;
        if (auto clear = chat_op_item(model::ChatBlob{model::ChatBlob::ClearUnread{message.chat_id}}))
          clears.push_back(std::move(*clear));
      }
      for (const auto& c : clears) items.push_back(&c);
      // Their ids too are applied in the copy it writes.
      for (std::size_t i = before_rows; i < items.size(); ++i) remember_applied(copy, items[i]->id);
      local_store::CommitPlan out;
      out.state = whole || !items.empty() ? &copy : nullptr;
      out.whole_state = whole;
      out.items = items;
      out.deleted_chats = change.deleted_chats;
      return out;
    };
    std::vector<local_store::MessageRow> rows;
    rows.reserve(rows_of.size());
    for (const auto* p : rows_of) rows.push_back({&p->message, p->json});

    std::vector<local_store::Upsert> written;
    std::string error;
    int code = 0;
    bool passing = true;
    try {
      written = store_.commit(rows, plan);
    } catch (const SQLite::Exception& e) {
      error = e.what();
      code = e.getErrorCode();
      passing = passes(code);
    } catch (const std::exception& e) {
      error = e.what();
      passing = false;
    }

    if (!error.empty() && !passing) {
      // What the store refuses for good (an id already queued, a row that
      // does not decode) would hold back every later write: the newest blob
      // goes, else the newest row, and the rest is tried again at once.
      if (!change.items.empty()) {
        log::error(kCommitTarget, "queueing relay blob", {{"error", error}, {"kind", change.items.back().kind}});
        change.items.pop_back();
        // What the mark says went out did not.
        change.mark = nullptr;
        continue;
      }
      if (!unsaved_items_.empty()) {
        Owed dropped = std::move(unsaved_items_.back());
        unsaved_items_.pop_back();
        log::error(kCommitTarget, "queueing relay blob", {{"error", error}, {"kind", dropped.item.kind}});
        continue;
      }
      if (!fresh.empty()) {
        log::error(kCommitTarget, "storing transcript message",
                   {{"error", error}, {"message_id", fresh.back().message.id}});
        fresh.pop_back();
        if (way == Way::Answer) return Error{could_not_save(error)};
        continue;
      }
      if (with_messages && !unsaved_messages_.empty()) {
        std::string id;
        {
          std::lock_guard g(owed_mu_);
          id = unsaved_messages_.back().message.id;
          unsaved_messages_.pop_back();
        }
        log::error(kCommitTarget, "storing transcript message", {{"error", error}, {"message_id", id}});
        owe_messages({});
        continue;
      }
      if (way == Way::Answer) return Error{could_not_save(error)};
      log::error(kCommitTarget, "saving state", {{"error", error}});
      return {};
    }

    if (!error.empty()) {
      if (way == Way::Answer) {
        // Nothing of the change is kept, in the store or here; what was
        // owed before stays owed, and its retry goes on.
        log::warn(kCommitTarget, "saving a change", {{"error", error}});
        if (anything_owed()) save_retry_.notify_one();
        return Error{could_not_save(refusal(code, error))};
      }
      for (auto& item : change.items) unsaved_items_.push_back(Owed{std::move(item), {}});
      if (roster) unsaved_items_.push_back(Owed{std::move(*roster), {}});
      if (change.mark && !unsaved_items_.empty()) unsaved_items_.back().mark = change.mark;
      state_unsaved_ = true;
      owe_messages(std::move(fresh));
      ++save_failures_;
      std::size_t messages_owed = 0;
      {
        std::lock_guard g(owed_mu_);
        messages_owed = unsaved_messages_.size();
      }
      log::warn(kCommitTarget, "saving state",
                {{"error", error}, {"attempt", std::to_string(save_failures_)},
                 {"blobs_owed", std::to_string(unsaved_items_.size())},
                 {"messages_owed", std::to_string(messages_owed)}});
      save_retry_.notify_one();
      if (change.roster || change.announce) emit_roster_summary();
      return {};
    }

    // Landed: the State follows the copy that was written.
    std::vector<std::size_t> gone;
    {
      std::lock_guard g(state_mu_);
      if (change.edit) {
        if (auto edited = change.edit(state_); !edited)
          log::error(kCommitTarget, "applying a saved change", {{"error", edited.message()}});
      }
      for (const auto* item : items) remember_applied(state_, item->id);
      for (const auto& o : unsaved_items_)
        if (o.mark) o.mark(state_);
      if (change.mark) change.mark(state_);
      for (std::size_t i = 0; i < rows_of.size(); ++i) {
        if (!written[i].changed) continue;
        if (auto* chat = chat_in(state_, rows_of[i]->message.chat_id)) {
          counted[i] = count_unread(*chat, rows_of[i]->message, written[i].previous, watched[i]);
        } else {
          gone.push_back(i);
        }
      }
    }
    if (save_failures_ > 0)
      log::info(kCommitTarget, "saved state after failed attempts", {{"attempts", std::to_string(save_failures_ + 1)}});
    save_failures_ = 0;
    state_unsaved_ = false;
    std::vector<Owed> landed_items;
    landed_items.swap(unsaved_items_);
    std::vector<Pending> landed_messages;
    bool owed_messages = false;
    {
      std::lock_guard g(owed_mu_);
      owed_messages = !unsaved_messages_.empty();
      if (with_messages) landed_messages.swap(unsaved_messages_);
    }
    if (owed_messages && with_messages) owed_chats_.send({});
    save.unlock();
    if (!items.empty()) fire_sync_wake();

    for (const std::size_t i : gone) {
      // The chat went away while the row was written: take the row back,
      // and the blob that went with it.
      const auto& message = rows_of[i]->message;
      try {
        store_.remove(message.chat_id, message.id);
        if (rows_of[i]->item) store_.remove_outbox_with_state(rows_of[i]->item->id, metadata_copy());
      } catch (const std::exception& e) {
        log::warn(kCommitTarget, "taking back a message of a removed chat",
                  {{"error", e.what()}, {"chat_id", message.chat_id}, {"message_id", message.id}});
      }
    }

    for (const auto& id : change.deleted_chats) emit(events::Event{events::ChatRemoved{id}});
    if (change.roster || change.announce) emit_roster_summary();
    std::vector<std::pair<std::string, std::string>> new_bot_messages;  // (chat, bot)
    for (std::size_t i = 0; i < rows_of.size(); ++i) {
      if (!written[i].changed || std::find(gone.begin(), gone.end(), i) != gone.end()) continue;
      auto& row = *rows_of[i];
      const bool is_new = !written[i].previous.has_value();
      if (const auto* author = std::get_if<model::Author::Bot>(&row.message.author.value); author && is_new)
        new_bot_messages.emplace_back(row.message.chat_id, author->bot_id);
      std::string chat_id = row.message.chat_id;
      // for_app() leaves most bodies as they are: their event takes the
      // JSON already written.
      model::MessageText text;
      if (model::Message::same_for_app(row.message.body.value.index())) text.json = row.json;
      if (is_new)
        emit(events::Event{events::MessageAdded{chat_id, std::move(row.message).for_app(), std::move(text)}});
      else
        emit(events::Event{events::MessageUpdated{chat_id, std::move(row.message).for_app(), std::move(text)}});
      if (counted[i].cleared || (counted[i].counts && !watched[i])) emit_roster_summary();
    }
    if (message_guard.owns_lock()) message_guard.unlock();
    if (!change.deleted_chats.empty()) left_roster();
    for (const auto& [chat_id, bot_id] : new_bot_messages) {
      if (end_turn_activity(chat_id, bot_id)) {
        push_machine_blob_if_changed();
        turns_changed();
      }
    }
    return {};
  }
}

void App::save_state() {
  if (quiet_.load()) return;
  save_state_now();
}

void App::save_state_now() {
  Change change;
  change.whole_state = true;
  (void)write_change(std::move(change), Way::Owe);
}

bool App::has_unsaved() {
  std::lock_guard save(save_mu_);
  std::lock_guard g(owed_mu_);
  return state_unsaved_ || !unsaved_items_.empty() || !unsaved_messages_.empty();
}

bool App::retry_unsaved() {
  (void)write_change(Change{}, Way::Retry);
  return !has_unsaved();
}

bool App::save_before_exit() {
  if (retry_unsaved()) return true;
  std::lock_guard save(save_mu_);
  std::string kinds;
  for (const auto& owed : unsaved_items_) {
    if (!kinds.empty()) kinds += ",";
    kinds += owed.item.kind;
  }
  std::string messages;
  {
    std::lock_guard g(owed_mu_);
    for (const auto& owed : unsaved_messages_) {
      if (!messages.empty()) messages += ",";
      messages += owed.message.chat_id + "/" + owed.message.id;
    }
  }
  log::error(kCommitTarget, "state stays unsaved at exit: the changes since the last save are lost",
             {{"state", state_unsaved_ ? "owed" : "saved"},
              {"blobs_owed", std::to_string(unsaved_items_.size())},
              {"blob_kinds", kinds},
              {"messages_owed", messages}});
  return false;
}

std::optional<model::Message> App::owed_message(const std::string& chat_id, const std::string& message_id) const {
  std::lock_guard g(owed_mu_);
  for (const auto& owed : unsaved_messages_)
    if (owed.message.id == message_id && owed.message.chat_id == chat_id) return owed.message;
  return std::nullopt;
}

tavrin_platform::Task<bool> App::messages_landed(std::string chat_id, CancellationToken cancel) {
  auto owed = owed_chats_.subscribe();
  for (;;) {
    const auto chats = owed.get();
    if (std::find(chats.begin(), chats.end(), chat_id) == chats.end()) co_return true;
    auto changed = co_await tavrin_platform::or_cancel(cancel, owed.changed());
    if (!changed || !*changed) co_return false;
  }
}

tavrin_platform::Task<void> keep_saving(std::shared_ptr<App> app, CancellationToken cancel,
                                        SaveRetryDelays delays) {
  for (;;) {
    // A failed write wakes this task; it then retries, waiting longer each
    // time, until everything owed has landed.
    if (!co_await tavrin_platform::or_cancel(cancel, app->save_retry_.notified())) co_return;
    auto delay = delays.first;
    while (app->has_unsaved()) {
      if (!co_await tavrin_platform::sleep_for(delay, cancel)) co_return;
      // The write may wait on the store's lock for its busy timeout: off
      // the tasks' threads.
      auto retry = [app] { return app->retry_unsaved(); };
      if (co_await tavrin_platform::spawn_blocking(retry)) break;
      delay = std::min(delay * 2, delays.most);
    }
  }
}

}  // namespace tavrin::app
