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
// The most bots a group created here can have; create_chat cuts a longer list instead of refusing
// it.
constexpr std::size_t kGroupBots = 6;

// The pointer leads into s.chats, so it holds only until that vector changes, and for state_ only
// while state_mu_ is held. Null means the chat is not there.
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

// Brings the request into a valid shape first, then checks the bots, then commits. Asking for an
// id that already exists returns the existing chat unchanged, so a repeated request is harmless.
Result<model::Chat> App::create_chat(model::ChatMeta meta) {
  if (meta.id.empty()) meta.id = "chat-" + model::uuid_v4().substr(0, 8);
  if (meta.created_at == 0) meta.created_at = config::now_secs();
  if (meta.kind == "dm") {
    meta.title.reset();
    // Keeps the first bot only; any kind other than "dm" is treated as a group below and keeps the
    // first six.
    if (meta.bot_ids.size() > 1) meta.bot_ids.resize(1);
  } else {
    meta.kind = "group";
    if (meta.bot_ids.size() > kGroupBots) meta.bot_ids.resize(kGroupBots);
  }
  if (meta.bot_ids.empty()) return Error{"A chat needs at least one bot"};
  // Runs after the list is cut, so the owner is always one of the bots kept. With eight bots a to
  // h and owner h, the group keeps a to f and the owner becomes a.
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
  }
  Change change;
  change.roster = true;
  change.edit = [chat](State& s) -> Result<void> {
    // Looks again, as another commit may have added the id since the check above. The new chat
    // goes to the front of the list.
    if (!find_chat(s, chat.id)) s.chats.insert(s.chats.begin(), chat);
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed.error();
  // Reads the chat back, so that if another commit added the id first the caller gets that chat
  // and not the one prepared here.
  return this->chat(chat.id).value_or(chat);
}

// Finds the bot's direct chat or creates it. The chat_id only matters for a new chat: an existing
// one is returned under its own id. Without a chat_id the empty id makes create_chat pick one.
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

// An id that the State does not hold is not an error: the edit then erases nothing, and the
// deletion is still queued and committed.
Result<void> App::delete_chat(const std::string& chat_id) {
  Change change;
  change.roster = true;
  change.deleted_chats = {chat_id};
  change.edit = [chat_id](State& s) -> Result<void> {
    std::erase_if(s.chats, [&](const auto& c) { return c.id == chat_id; });
    queue_chat_deletes(s, {chat_id});
    return {};
  };
  if (auto committed = commit(std::move(change)); !committed) return committed;
  // Its running jobs stop only once the chat is gone for good.
  cancel_chat(chat_id);
  return {};
}

Result<void> App::rename_chat(const std::string& chat_id, std::optional<std::string> title) {
  // A title of nullopt clears the group's title. Direct chats are refused, in line with
  // create_chat, which strips their title.
  Change change;
  change.roster = true;
  change.edit = [chat_id, title = std::move(title)](State& s) -> Result<void> {
    auto* c = find_chat(s, chat_id);
    if (!c) return Error{"Unknown chat"};
    if (c->kind != "group") return Error{"Only group chats can be renamed"};
    c->title = title;
    return {};
  };
  return commit(std::move(change));
}

// Edits the chat and, if asked, posts a system notice in the same commit, so a refused change
// leaves no notice behind. The edit runs on a trial copy as well as inside the commit, so it must
// be repeatable and free of side effects.
Result<void> App::update_chat_meta(const std::string& chat_id, const ChatEdit& edit,
                                   std::optional<std::string> notice) {
  Change change;
  change.roster = true;
  change.edit = [chat_id, edit](State& s) -> Result<void> {
    auto* c = find_chat(s, chat_id);
    if (!c) return Error{"Unknown chat"};
    edit(*c);
    return {};
  };
  if (notice) {
    // Posted only when the edit changes the chat as it stands now.
    auto before = chat(chat_id);
    if (!before) return Error{"Unknown chat"};
    model::Chat after = *before;
    edit(after);
    // Compares only the ChatMeta part, so an edit that touches nothing but the other fields of
    // Chat, or sets a value it already had, posts no notice.
    if (static_cast<const model::ChatMeta&>(after) != static_cast<const model::ChatMeta&>(*before))
      change.messages.push_back(model::Message::create(
          chat_id, model::Author::system(), model::Body{model::Body::Notice{std::move(*notice), std::nullopt}}));
  }
  return commit(std::move(change));
}

// With push set, the user read the chat here and the other Devices are told through a relay blob.
// Without it the count was cleared elsewhere, and sending a blob again would only echo that.
Result<void> App::mark_read(const std::string& chat_id, bool push) {
  if (!push) {
    // A count another Device cleared: this process's own change, kept in
    // memory and saved (never refused), as the sync batches save.
    {
      std::lock_guard g(state_mu_);
      auto* c = find_chat(state_, chat_id);
      if (!c || c->unread_count == 0) return {};
      c->unread_count = 0;
    }
    save_state();
    emit_roster_summary();
    return {};
  }
  {
    std::lock_guard g(state_mu_);
    auto* c = find_chat(state_, chat_id);
    // Nothing to clear means no write and no blob. The lock is released before commit, which takes
    // state_mu_ itself, and the edit then looks the chat up again.
    if (!c || c->unread_count == 0) return {};
  }
  Change change;
  change.announce = true;
  change.edit = [chat_id](State& s) -> Result<void> {
    if (auto* c = find_chat(s, chat_id)) c->unread_count = 0;
    return {};
  };
  if (auto item = chat_op_item(model::ChatBlob{model::ChatBlob::ClearUnread{chat_id}}))
    change.items.push_back(std::move(*item));
  return commit(std::move(change));
}

// Adds or replaces a message without reporting a result. If the store is only busy or full for
// now, write_change keeps the message as owed and retries it later; a message the store refuses
// for good is logged and dropped.
void App::upsert_message(model::Message message, bool push) {
  Change change;
  change.push = push;
  change.messages.push_back(std::move(message));
  (void)write_change(std::move(change), Way::Owe);
}

void App::remove_message(const std::string& chat_id, const std::string& message_id, bool push) {
  // Held to the end, so that no write of the same message can land between the removal and its
  // event. The order is message_mu_, save_mu_, owed_mu_, as in write_change; taking them in
  // another order could deadlock.
  std::lock_guard message_guard(message_mu_);
  {
    // A version still owed goes too.
    std::lock_guard save(save_mu_);
    bool owed = false;
    {
      std::lock_guard g(owed_mu_);
      owed = std::erase_if(unsaved_messages_, [&](const Pending& p) {
               return p.message.chat_id == chat_id && p.message.id == message_id;
             }) > 0;
    }
    // Passing an empty list adds nothing but publishes anew which chats still have owed messages,
    // which wakes those waiting in messages_landed. It takes owed_mu_ itself, so the lock above
    // must already be released.
    if (owed) owe_messages({});
  }
  bool removed = false;
  try {
    removed = store_.remove(chat_id, message_id);
  } catch (const std::exception& e) {
    log::error(kChatsTarget, "removing transcript message",
               {{"error", e.what()}, {"chat_id", chat_id}, {"message_id", message_id}});
    return;
  }
  // A message that was only owed never had its MessageAdded event, as those are sent once the row
  // lands, so there is nothing to take back.
  if (!removed) return;
  emit(events::Event{events::MessageRemoved{chat_id, message_id}});
  if (push) push_chat_op(model::ChatBlob{model::ChatBlob::Remove{chat_id, message_id}});
}

// An owed version is newer than the stored row, if there is one, so it is looked up first. A read
// error is logged and looks to the caller like a missing message.
std::optional<model::Message> App::message(const std::string& chat_id, const std::string& message_id) {
  if (auto owed = owed_message(chat_id, message_id)) return owed;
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
  // Older messages remain either in the store or, when only part of the history has been fetched,
  // beyond what the store holds. The last stored page can therefore still report more.
  out.more = page.has_older || history_is_partial(chat_id);
  return out;
}

bool App::history_is_partial(const std::string& chat_id) {
  // A recorded starting point means that the history before it has not been fetched. The false
  // passed here is the answer to fall back on when the store cannot be read.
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
    // Copied while the lock is held, so the event carries exactly the totals just recorded, and
    // the save and the event can run without state_mu_, which the save needs for itself.
    now_usage = *c->usage;
  }
  save_state();
  emit(events::Event{events::ChatUsageChanged{chat_id, std::move(now_usage)}});
}

// Keeps at most one compaction for each bot in a chat: the old one goes before the new one is
// added, and nullopt just clears it. The result is saved without an event or a relay blob.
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

// Goes the way of any other message, with push on, so it is stored, shown and relayed like one.
void App::notice(const std::string& chat_id, const std::string& text) {
  upsert_message(model::Message::create(chat_id, model::Author::system(),
                                        model::Body{model::Body::Notice{text, std::nullopt}}),
                 true);
}

// write_change asks this for each row it writes: a message that counts as unread does not raise
// the count of a watched chat, and a blob clearing the count is queued instead.
bool App::is_watching(const std::string& chat_id) const {
  std::lock_guard g(watched_mu_);
  return watched_chat_ && *watched_chat_ == chat_id;
}

// One chat at most is watched at a time; a new id replaces the last one, and nullopt means none
// is.
void App::set_watched_chat(std::optional<std::string> chat_id) {
  std::lock_guard g(watched_mu_);
  watched_chat_ = std::move(chat_id);
}

}  // namespace tavrin::app
