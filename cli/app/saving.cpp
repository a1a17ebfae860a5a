// Saving the State and writing every outgoing relay blob into the outbox.
#include <SQLiteCpp/Exception.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/files/attachments.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::app {

namespace log = tavrin_platform::log;
namespace rec = tavrin_platform::record;

namespace {

constexpr const char* kSavingTarget = "tavrin::app";

std::string sha256_b64(const std::string& text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  return keys::b64(std::span<const std::uint8_t>(digest, sizeof digest));
}

// The machine blob's change key: everything other Devices show of this
// one, without its box key and update time.
std::string machine_change_key(const model::Device& d, const std::vector<model::LiveTurn>& turns) {
  std::string plugins, turn_text;
  // A part that cannot be written counts as empty: the key still changes
  // with everything else the Device shows.
  try {
    plugins = rec::to_text(d.plugins);
  } catch (const std::exception& e) {
    log::warn(kSavingTarget, "writing the Device's plugins for its change key", {{"error", e.what()}});
  }
  try {
    turn_text = rec::to_text(turns);
  } catch (const std::exception& e) {
    log::warn(kSavingTarget, "writing the Device's turns for its change key", {{"error", e.what()}});
  }
  return d.id + "|" + d.name + "|" + d.model + "|" + d.os + "|" + d.os_version + "|" + plugins + "|" + turn_text;
}

// Failures that pass: another connection holds the lock, the disk is full
// or failing for now. Anything else (a constraint) fails the same way again.
bool is_passing(int sqlite_code) {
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

}  // namespace

State outbox_item_state(const State& state) {
  State out = metadata_of(state);
  out.devices = state.devices;
  out.chats = state.chats;
  return out;
}

void remember_applied(State& state, const std::string& blob_id) {
  auto& ids = state.applied_blobs;
  ids.erase(std::remove(ids.begin(), ids.end(), blob_id), ids.end());
  ids.push_back(blob_id);
  if (ids.size() > kAppliedBlobsKept) ids.erase(ids.begin(), ids.end() - kAppliedBlobsKept);
}

void queue_chat_deletes(State& state, const std::vector<std::string>& chat_ids) {
  for (const auto& id : chat_ids) {
    auto name = model::relay_name(id);
    if (std::find(state.group_deletes.begin(), state.group_deletes.end(), name) == state.group_deletes.end())
      state.group_deletes.push_back(std::move(name));
  }
}

void App::save_state() {
  if (quiet_.load()) return;
  save_state_now();
}

void App::save_state_now() {
  std::lock_guard save(save_mu_);
  write_owed(state_copy(), true);
}

bool App::write_owed(State copy, bool whole_state) {
  for (;;) {
    // Once a write has failed, the next one carries every field and every
    // item still owed, so what was acknowledged lands together.
    const bool whole = whole_state || state_unsaved_ || unsaved_items_.size() > 1;
    for (const auto& owed : unsaved_items_)
      if (owed.mark) owed.mark(copy);
    std::string error;
    bool passing = true;
    try {
      if (unsaved_items_.size() == 1 && !whole)
        store_.queue_outbox_with_state(unsaved_items_.front().item, copy);
      else if (unsaved_items_.empty())
        store_.save_state(copy);
      else
        store_.queue_outbox_items_with_whole_state(owed_items(), copy);
    } catch (const SQLite::Exception& e) {
      error = e.what();
      passing = is_passing(e.getErrorCode());
    } catch (const std::exception& e) {
      error = e.what();
      passing = false;
    }
    if (error.empty()) break;
    if (!passing && !unsaved_items_.empty()) {
      // An item the store refuses for good (its id already queued) would
      // hold back every later save: it alone is dropped, as before, and
      // the rest is tried again at once.
      Owed dropped = std::move(unsaved_items_.back());
      unsaved_items_.pop_back();
      {
        std::lock_guard g(state_mu_);
        auto& ids = state_.applied_blobs;
        ids.erase(std::remove(ids.begin(), ids.end(), dropped.item.id), ids.end());
      }
      log::error(kSavingTarget, "queueing relay blob", {{"error", error}, {"kind", dropped.item.kind}});
      copy = state_copy();
      continue;
    }
    state_unsaved_ = true;
    ++save_failures_;
    log::warn(kSavingTarget, "saving state",
              {{"error", error}, {"attempt", std::to_string(save_failures_)},
               {"blobs_owed", std::to_string(unsaved_items_.size())}});
    save_retry_.notify_one();
    return false;
  }
  if (save_failures_ > 0)
    log::info(kSavingTarget, "saved state after failed attempts", {{"attempts", std::to_string(save_failures_ + 1)}});
  save_failures_ = 0;
  state_unsaved_ = false;
  std::vector<Owed> landed;
  landed.swap(unsaved_items_);
  {
    std::lock_guard g(state_mu_);
    for (const auto& owed : landed)
      if (owed.mark) owed.mark(state_);
  }
  if (!landed.empty()) fire_sync_wake();
  return true;
}

std::vector<const OutboxItem*> App::owed_items() const {
  // Pointers: a queued file may be 100 MB.
  std::vector<const OutboxItem*> items;
  items.reserve(unsaved_items_.size());
  for (const auto& owed : unsaved_items_) items.push_back(&owed.item);
  return items;
}

bool App::has_unsaved() {
  std::lock_guard save(save_mu_);
  return state_unsaved_ || !unsaved_items_.empty();
}

bool App::retry_unsaved() {
  std::lock_guard save(save_mu_);
  if (!state_unsaved_ && unsaved_items_.empty()) return true;
  return write_owed(state_copy(), true);
}

bool App::save_before_exit() {
  if (retry_unsaved()) return true;
  std::lock_guard save(save_mu_);
  std::string kinds;
  for (const auto& owed : unsaved_items_) {
    if (!kinds.empty()) kinds += ",";
    kinds += owed.item.kind;
  }
  log::error(kSavingTarget, "state stays unsaved at exit: the changes since the last save are lost",
             {{"blobs_owed", std::to_string(unsaved_items_.size())}, {"blob_kinds", kinds}});
  return false;
}

bool App::queue_item(OutboxItem item, const std::function<void(State&)>& mark, bool whole_state) {
  std::lock_guard save(save_mu_);
  // Alone and with nothing owed, write_owed writes the item with the part
  // of the state its transaction saves; should the write fail, it and every
  // retry take a whole copy again.
  const bool alone = !whole_state && !state_unsaved_ && unsaved_items_.empty();
  State copy;
  {
    std::lock_guard g(state_mu_);
    // The id stays applied while the item is owed: both land in the same
    // transaction, or neither does.
    remember_applied(state_, item.id);
    copy = alone ? outbox_item_state(state_) : state_;
  }
  unsaved_items_.push_back(Owed{std::move(item), mark});
  return write_owed(std::move(copy), whole_state);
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

void App::queue_blob(OutboxItem item) { queue_item(std::move(item), {}, false); }

std::string App::push_blob(const std::string& kind, std::optional<std::string> recipient,
                           std::vector<std::uint8_t> ct) {
  return push_blob_as(model::uuid_v4(), kind, std::move(recipient), std::move(ct));
}

std::string App::push_blob_as(std::string id, const std::string& kind, std::optional<std::string> recipient,
                              std::vector<std::uint8_t> ct) {
  OutboxItem item{.id = id, .kind = kind, .ciphertext = std::move(ct), .recipient = std::move(recipient)};
  queue_blob(std::move(item));
  return id;
}

OutboxItem App::slot_item(const std::string& kind, OutboxSlot slot, std::optional<std::string> group,
                          std::vector<std::uint8_t> ct) {
  return OutboxItem{.id = model::uuid_v4(),
                    .kind = kind,
                    .ciphertext = std::move(ct),
                    .slot = std::move(slot),
                    .group_name = std::move(group)};
}

void App::push_slot_blob(const std::string& kind, OutboxSlot slot, std::optional<std::string> group,
                         std::vector<std::uint8_t> ct) {
  queue_blob(slot_item(kind, std::move(slot), std::move(group), std::move(ct)));
}

void App::push_file_blob(const std::string& attachment_id, const std::optional<std::string>& chat_id,
                         std::vector<std::uint8_t> ct) {
  std::optional<std::string> group;
  if (chat_id) group = model::relay_name(*chat_id);
  queue_blob(OutboxItem{
      .id = attachment_id, .kind = "file", .ciphertext = std::move(ct), .group_name = std::move(group)});
}

tavrin_platform::Result<void> App::push_attachment(const std::optional<std::string>& chat_id,
                                                   const model::Attachment& attachment) {
  auto key = dek();
  if (!key) return {};
  auto sealed = files::sealed_local(config_.home, *key, attachment.id);
  keys::wipe(*key);
  if (!sealed) return sealed.error();
  push_file_blob(attachment.id, chat_id, std::move(*sealed));
  return {};
}

std::optional<OutboxItem> App::roster_item() {
  const auto key = dek();
  if (!key) return std::nullopt;
  model::RosterBlob blob;
  {
    std::lock_guard g(state_mu_);
    blob.bots = state_.bots;
    blob.chats.reserve(state_.chats.size());
    for (const auto& c : state_.chats) blob.chats.push_back(c.meta());
    blob.routines = state_.routines;
    blob.auto_review = state_.auto_review;
  }
  blob.updated_at = config::now_secs();
  auto ct = crypto::encrypt_json(*key, "roster", blob);
  if (!ct) {
    log::error(kSavingTarget, "encrypting roster", {{"error", ct.message()}});
    return std::nullopt;
  }
  return OutboxItem{
      .id = model::uuid_v4(), .kind = "roster", .ciphertext = std::move(*ct), .slot = OutboxSlot{"roster", false}};
}

void App::push_roster() {
  if (auto item = roster_item()) queue_item(std::move(*item), {}, false);
}

void App::roster_changed(bool push) {
  const bool quiet = quiet_.load();
  bool saved = false;
  if (push) {
    // The state goes into the roster blob's own transaction, so a crash
    // cannot keep the change here while the other Devices never get it.
    // A failed write leaves both owed together, to be retried.
    if (auto item = roster_item()) {
      queue_item(std::move(*item), {}, !quiet);
      saved = !quiet;
    }
  }
  if (!quiet && !saved) save_state_now();
  emit_roster_summary();
}

std::optional<std::vector<std::uint8_t>> App::encrypt_chat_op(const model::ChatBlob& op) {
  if (!dek()) return std::nullopt;
  return encrypt_chat_text(crypto::record_json(op));
}

std::optional<std::vector<std::uint8_t>> App::encrypt_chat_text(std::string text) {
  const auto key = dek();
  if (!key) return std::nullopt;
  auto ct = crypto::encrypt(*key, "chat", text);
  crypto::drop_plaintext(text);
  if (!ct) {
    log::error(kSavingTarget, "encrypting chat op", {{"error", ct.message()}});
    return std::nullopt;
  }
  return std::move(*ct);
}

std::optional<OutboxItem> App::chat_upsert_item(const model::Message& message, const std::string& json) {
  if (!dek()) return std::nullopt;
  auto ct = encrypt_chat_text(model::ChatBlob::upsert_text(json));
  if (!ct) return std::nullopt;
  auto [slot, keep_first] = model::ChatBlob::upsert_slot(message);
  return slot_item("chat", OutboxSlot{std::move(slot), keep_first}, model::relay_name(message.chat_id),
                   std::move(*ct));
}

void App::push_chat_op(const model::ChatBlob& op) {
  auto ct = encrypt_chat_op(op);
  if (!ct) return;
  auto [slot, keep_first] = op.slot();
  push_slot_blob("chat", OutboxSlot{std::move(slot), keep_first}, op.group(), std::move(*ct));
}

void App::push_credentials() {
  const auto key = dek();
  if (!key) return;
  credentials::Credentials copy;
  {
    std::lock_guard g(credentials_mu_);
    copy = credentials_.copy();
  }
  auto ct = crypto::encrypt_json(*key, "credentials", copy);
  if (!ct) {
    log::error(kSavingTarget, "encrypting credentials", {{"error", ct.message()}});
    return;
  }
  queue_item(OutboxItem{.id = model::uuid_v4(),
                        .kind = "credentials",
                        .ciphertext = std::move(*ct),
                        .slot = OutboxSlot{"credentials", false}},
             [](State& s) { s.credentials_uploaded = true; }, false);
}

void App::push_credentials_if_owed() {
  {
    std::lock_guard g(state_mu_);
    if (state_.credentials_uploaded) return;
  }
  {
    std::lock_guard g(credentials_mu_);
    if (credentials_.changed_at.empty()) return;
  }
  push_credentials();
}

void App::push_machine_blob_if_changed() {
  const auto key = dek();
  if (!key) return;
  auto device = local_device();
  if (!device) return;
  auto turns = turns_here();
  const std::string hash = sha256_b64(machine_change_key(*device, turns));
  {
    std::lock_guard g(state_mu_);
    upsert_device(state_.devices, *device);
    if (state_.machine_blob_hash == hash) return;
  }
  model::MachineBlob blob{*device, std::move(turns)};
  auto ct = crypto::encrypt_json(*key, "machine", blob);
  if (!ct) {
    log::error(kSavingTarget, "encrypting machine blob", {{"error", ct.message()}});
    return;
  }
  queue_item(OutboxItem{.id = model::uuid_v4(),
                        .kind = "machine",
                        .ciphertext = std::move(*ct),
                        .slot = OutboxSlot{"machine-" + device->id, false}},
             [hash](State& s) { s.machine_blob_hash = hash; }, false);
}

void App::push_history() {
  std::vector<model::Attachment> avatars;
  std::vector<std::pair<std::string, std::uint32_t>> chats;
  {
    std::lock_guard g(state_mu_);
    for (const auto& b : state_.bots)
      if (b.avatar) avatars.push_back(*b.avatar);
    for (const auto& c : state_.chats) chats.emplace_back(c.id, c.unread_count);
  }
  auto requeue = [&](const model::Attachment& a, const std::optional<std::string>& chat_id) {
    if (!files::is_local(config_.home, a.id)) return;
    if (auto r = push_attachment(chat_id, a); !r)
      log::warn(kSavingTarget, "queueing an attachment again", {{"error", r.message()}, {"name", a.name}});
  };
  for (const auto& a : avatars) requeue(a, std::nullopt);

  for (const auto& [chat_id, unread] : chats) {
    std::lock_guard g(message_mu_);
    try {
      store_.drop_outbox_group(model::relay_name(chat_id));
    } catch (const std::exception& e) {
      log::error(kSavingTarget, "dropping a chat's queued blobs to upload it again",
                 {{"error", e.what()}, {"chat_id", chat_id}});
      continue;
    }
    std::vector<model::Message> messages;
    try {
      messages = store_.all(chat_id);
    } catch (const std::exception& e) {
      log::error(kSavingTarget, "reading a chat to upload it again", {{"error", e.what()}, {"chat_id", chat_id}});
      continue;
    }
    std::size_t begin = messages.size();
    if (unread > 0) {
      begin = 0;
      std::uint32_t counted = 0;
      for (std::size_t i = messages.size(); i-- > 0;) {
        if (messages[i].counts_unread() && ++counted == unread) {
          begin = i;
          break;
        }
      }
    }
    const model::ChatBlob clear{model::ChatBlob::ClearUnread{chat_id}};
    for (std::size_t i = 0; i < messages.size(); ++i) {
      if (i == begin) push_chat_op(clear);
      if (const auto* text = std::get_if<model::Body::Text>(&messages[i].body.value))
        for (const auto& a : text->attachments) requeue(a, chat_id);
      push_chat_op(model::ChatBlob{model::ChatBlob::Upsert{messages[i]}});
    }
    if (begin == messages.size()) push_chat_op(clear);
  }
}

}  // namespace tavrin::app
