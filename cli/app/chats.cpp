// The chats of the roster and the messages of each chat.
#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/local_store/fallback.hpp"
#include "platform/log.hpp"

namespace tavrin::app {

namespace log = tavrin_platform::log;
namespace rec = tavrin_platform::record;
using tavrin_platform::Error;

namespace {

constexpr const char* kChatsTarget = "tavrin::app";
constexpr std::size_t kGroupBots = 6;

model::Chat* find_chat(State& s, const std::string& id) {
  for (auto& c : s.chats)
    if (c.id == id) return &c;
  return nullptr;
}

}  // namespace

std::optional<model::Chat> App::chat(const std::string& chat_id) const {
  std::lock_guard g(state_mu_);
  for (const auto& c : state_.chats)
    if (c.id == chat_id) return c;
  return std::nullopt;
}

Result<model::Chat> App::create_chat(model::ChatMeta meta) {
  if (meta.id.empty()) meta.id = "chat-" + model::uuid_v4().substr(0, 8);
  if (meta.created_at == 0) meta.created_at = config::now_secs();
  if (meta.kind == "dm") {
    meta.title.reset();
    if (meta.bot_ids.size() > 1) meta.bot_ids.resize(1);
  } else {
    meta.kind = "group";
    if (meta.bot_ids.size() > kGroupBots) meta.bot_ids.resize(kGroupBots);
  }
  if (meta.bot_ids.empty()) return Error{"A chat needs at least one bot"};
  if (!meta.owner_bot_id ||
      std::find(meta.bot_ids.begin(), meta.bot_ids.end(), *meta.owner_bot_id) == meta.bot_ids.end())
    meta.owner_bot_id = meta.bot_ids.front();
  {
    std::lock_guard g(state_mu_);
    for (const auto& id : meta.bot_ids) {
      const bool known = std::any_of(state_.bots.begin(), state_.bots.end(), [&](const auto& b) { return b.id == id; });
      if (!known) return Error{"Unknown bot " + id};
    }
  }
  model::Chat chat;
  static_cast<model::ChatMeta&>(chat) = std::move(meta);
  {
    std::lock_guard g(state_mu_);
    if (auto* existing = find_chat(state_, chat.id)) return *existing;
    state_.chats.insert(state_.chats.begin(), chat);
  }
  roster_changed(true);
  return chat;
}

Result<model::Chat> App::dm_with(const std::string& bot_id, std::optional<std::string> chat_id) {
  {
    std::lock_guard g(state_mu_);
    for (const auto& c : state_.chats)
      if (c.kind == "dm" && c.bot_ids.size() == 1 && c.bot_ids.front() == bot_id) return c;
  }
  model::ChatMeta meta;
  meta.id = chat_id.value_or("");
  meta.kind = "dm";
  meta.bot_ids = {bot_id};
  meta.owner_bot_id = bot_id;
  return create_chat(std::move(meta));
}

void App::delete_chat(const std::string& chat_id) {
  cancel_chat(chat_id);
  State copy;
  {
    std::lock_guard g(state_mu_);
    std::erase_if(state_.chats, [&](const auto& c) { return c.id == chat_id; });
    queue_chat_deletes(state_, {chat_id});
    copy = state_;
  }
  try {
    store_.save_state_deleting_chats(copy, {chat_id});
  } catch (const std::exception& e) {
    log::error(kChatsTarget, "deleting chat state", {{"error", e.what()}, {"chat_id", chat_id}});
  }
  emit(events::Event{events::ChatRemoved{chat_id}});
  left_roster();
  roster_changed(true);
}

Result<void> App::rename_chat(const std::string& chat_id, std::optional<std::string> title) {
  {
    std::lock_guard g(state_mu_);
    auto* c = find_chat(state_, chat_id);
    if (!c) return Error{"Unknown chat"};
    if (c->kind != "group") return Error{"Only group chats can be renamed"};
    c->title = std::move(title);
  }
  roster_changed(true);
  return {};
}

Result<void> App::update_chat_meta(const std::string& chat_id, const ChatEdit& edit) {
  {
    std::lock_guard g(state_mu_);
    auto* c = find_chat(state_, chat_id);
    if (!c) return Error{"Unknown chat"};
    edit(*c);
  }
  roster_changed(true);
  return {};
}

void App::mark_read(const std::string& chat_id, bool push) {
  {
    std::lock_guard g(state_mu_);
    auto* c = find_chat(state_, chat_id);
    if (!c || c->unread_count == 0) return;
    c->unread_count = 0;
  }
  save_state();
  emit_roster_summary();
  if (push) push_chat_op(model::ChatBlob{model::ChatBlob::ClearUnread{chat_id}});
}

void App::upsert_message(model::Message message, bool push) {
  {
    std::lock_guard g(state_mu_);
    if (!find_chat(state_, message.chat_id)) return;
  }
  std::lock_guard message_guard(message_mu_);
  // Written once: the row, the app's event and the relay blob carry the
  // same bytes (a streamed reply's whole text so far).
  auto json = std::make_shared<const std::string>(rec::to_text(message));
  std::optional<OutboxItem> item;
  if (push) item = chat_upsert_item(message, *json);
  const bool watched = is_watching(message.chat_id);
  // What the message changes in its chat's unread count, from the version
  // stored before.
  bool counts = false;
  bool cleared = false;
  const auto count_unread = [&](model::Chat& c, const std::optional<model::Message>& previous) {
    counts = false;
    cleared = false;
    if (!(previous && previous->counts_unread())) {
      counts = message.counts_unread();
      if (counts && !watched) ++c.unread_count;
    }
    if (!previous && std::holds_alternative<model::Author::You>(message.author.value) && c.unread_count != 0) {
      c.unread_count = 0;
      cleared = true;
    }
  };
  // With nothing owed, the row and its blob go into one transaction, so a
  // crash keeps both or neither. Otherwise the blob joins what is owed, as
  // every other one does (queue_item), once the row is written.
  std::unique_lock save(save_mu_, std::defer_lock);
  if (item) {
    save.lock();
    if (state_unsaved_ || !unsaved_items_.empty()) save.unlock();
  }
  bool together = save.owns_lock();
  State copy;
  local_store::Publish publish;
  if (together) {
    publish = [&](const local_store::Upsert& w) {
      std::lock_guard g(state_mu_);
      // The chat went away: the row is not written.
      if (!find_chat(state_, message.chat_id)) return local_store::Publication{.keep = false};
      copy = outbox_item_state(state_);
      remember_applied(copy, item->id);
      count_unread(*find_chat(copy, message.chat_id), w.previous);
      return local_store::Publication{.item = &*item, .state = &copy};
    };
  }
  local_store::Upsert written;
  try {
    written = store_.upsert(message, json, publish);
  } catch (const std::exception& e) {
    if (!together) {
      log::error(kChatsTarget, "storing transcript message", {{"error", e.what()}, {"message_id", message.id}});
      return;
    }
    // Neither landed. The row is tried again alone, and the blob then
    // takes the way whose failed writes are retried until they land.
    log::warn(kChatsTarget, "storing a message with its relay blob",
              {{"error", e.what()}, {"message_id", message.id}});
    together = false;
    save.unlock();
    try {
      written = store_.upsert(message, json, {});
    } catch (const std::exception& again) {
      log::error(kChatsTarget, "storing transcript message", {{"error", again.what()}, {"message_id", message.id}});
      return;
    }
  }
  if (!written.changed) return;
  const bool is_new = !written.previous.has_value();
  bool gone = false;
  {
    std::lock_guard g(state_mu_);
    if (auto* c = find_chat(state_, message.chat_id)) {
      count_unread(*c, written.previous);
      if (together) remember_applied(state_, item->id);
    } else {
      gone = true;
    }
  }
  if (gone) {
    // The chat went away while the row was written: take the row back, and
    // the blob that went with it.
    try {
      store_.remove(message.chat_id, message.id);
      if (together) store_.remove_outbox_with_state(item->id, metadata_copy());
    } catch (const std::exception& e) {
      log::warn(kChatsTarget, "taking back a message of a removed chat",
                {{"error", e.what()}, {"chat_id", message.chat_id}, {"message_id", message.id}});
    }
    return;
  }
  if (together) {
    save.unlock();
    fire_sync_wake();
  }
  // What the rest needs of the message is kept apart, so that the event can
  // take the message without a copy.
  std::optional<std::string> new_bot;
  if (const auto* author = std::get_if<model::Author::Bot>(&message.author.value); author && is_new)
    new_bot = author->bot_id;
  std::string chat_id = message.chat_id;
  // for_app() leaves most bodies as they are: their event takes the JSON
  // already written.
  model::MessageText text;
  if (model::Message::same_for_app(message.body.value.index())) text.json = std::move(json);
  if (is_new)
    emit(events::Event{events::MessageAdded{chat_id, std::move(message).for_app(), std::move(text)}});
  else
    emit(events::Event{events::MessageUpdated{chat_id, std::move(message).for_app(), std::move(text)}});
  if (cleared || (counts && !watched)) emit_roster_summary();
  if (item && !together) queue_item(std::move(*item), {}, false);
  if (new_bot && end_turn_activity(chat_id, *new_bot)) {
    push_machine_blob_if_changed();
    turns_changed();
  }
  if (counts && watched) push_chat_op(model::ChatBlob{model::ChatBlob::ClearUnread{std::move(chat_id)}});
}

void App::remove_message(const std::string& chat_id, const std::string& message_id, bool push) {
  std::lock_guard message_guard(message_mu_);
  bool removed = false;
  try {
    removed = store_.remove(chat_id, message_id);
  } catch (const std::exception& e) {
    log::error(kChatsTarget, "removing transcript message",
               {{"error", e.what()}, {"chat_id", chat_id}, {"message_id", message_id}});
    return;
  }
  if (!removed) return;
  emit(events::Event{events::MessageRemoved{chat_id, message_id}});
  if (push) push_chat_op(model::ChatBlob{model::ChatBlob::Remove{chat_id, message_id}});
}

std::optional<model::Message> App::message(const std::string& chat_id, const std::string& message_id) {
  try {
    return store_.message(chat_id, message_id);
  } catch (const std::exception& e) {
    log::error(kChatsTarget, "reading transcript message",
               {{"error", e.what()}, {"chat_id", chat_id}, {"message_id", message_id}});
    return std::nullopt;
  }
}

MessagePageOut App::message_page(const std::string& chat_id, const std::optional<std::string>& before,
                                 std::uint64_t limit) {
  MessagePageOut out;
  local_store::MessagePage page;
  try {
    page = store_.page(chat_id, before, limit);
  } catch (const std::exception& e) {
    log::error(kChatsTarget, "paging transcript", {{"error", e.what()}, {"chat_id", chat_id}});
    return out;
  }
  out.messages.reserve(page.messages.size());
  for (auto& m : page.messages) out.messages.push_back(std::move(m).for_app());
  out.more = page.has_older || history_is_partial(chat_id);
  return out;
}

bool App::history_is_partial(const std::string& chat_id) {
  return local_store::read_or(false, kChatsTarget, "reading where a chat's fetched history begins", chat_id,
                              [&] { return store_.history_before(chat_id).has_value(); });
}

void App::record_usage(const std::string& chat_id, const std::string& model, const model::ReplyUsage& usage,
                       std::uint64_t context_window) {
  model::ChatUsage now_usage;
  {
    std::lock_guard g(state_mu_);
    auto* c = find_chat(state_, chat_id);
    if (!c) return;
    c->record_usage(usage, context_window, model, config::now_secs());
    now_usage = *c->usage;
  }
  save_state();
  emit(events::Event{events::ChatUsageChanged{chat_id, std::move(now_usage)}});
}

void App::set_compaction(const std::string& chat_id, const std::string& bot_id,
                         std::optional<model::Compaction> compaction) {
  {
    std::lock_guard g(state_mu_);
    auto* c = find_chat(state_, chat_id);
    if (!c) return;
    std::erase_if(c->compactions, [&](const auto& k) { return k.bot_id == bot_id; });
    if (compaction) c->compactions.push_back(std::move(*compaction));
  }
  save_state();
}

void App::notice(const std::string& chat_id, const std::string& text) {
  upsert_message(model::Message::create(chat_id, model::Author::system(),
                                        model::Body{model::Body::Notice{text, std::nullopt}}),
                 true);
}

bool App::is_watching(const std::string& chat_id) const {
  std::lock_guard g(watched_mu_);
  return watched_chat_ && *watched_chat_ == chat_id;
}

void App::set_watched_chat(std::optional<std::string> chat_id) {
  std::lock_guard g(watched_mu_);
  watched_chat_ = std::move(chat_id);
}

}  // namespace tavrin::app
