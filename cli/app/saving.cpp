// Every outgoing relay blob, queued in the outbox through the commit path.
#include <openssl/sha.h>

#include <algorithm>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/files/attachments.hpp"
#include "cli/model/blob_kind.hpp"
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

}  // namespace

// Starts from what metadata_of yields and then sets the devices and chats from the full state, so
// both lists are complete in the result whatever metadata_of does with them.
State outbox_item_state(const State& state) {
  State out = metadata_of(state);
  out.devices = state.devices;
  out.chats = state.chats;
  return out;
}

// Keeps the ids free of duplicates and ordered from oldest to newest; an id seen again moves to
// the end and so is dropped later. With a limit of 3, [a, b, c] plus a gives [b, c, a], and adding
// d then gives [c, a, d].
void remember_applied(State& state, const std::string& blob_id) {
  auto& ids = state.applied_blobs;
  ids.erase(std::remove(ids.begin(), ids.end(), blob_id), ids.end());
  ids.push_back(blob_id);
  if (ids.size() > kAppliedBlobsKept) ids.erase(ids.begin(), ids.end() - kAppliedBlobsKept);
}

// Stores relay names, not chat ids, and skips a name already waiting, so asking twice for the same
// chat adds one entry. It only edits the given state; saving is up to the caller.
void queue_chat_deletes(State& state, const std::vector<std::string>& chat_ids) {
  for (const auto& id : chat_ids) {
    auto name = model::relay_name(id);
    if (std::find(state.group_deletes.begin(), state.group_deletes.end(), name) == state.group_deletes.end())
      state.group_deletes.push_back(std::move(name));
  }
}

// The push methods here end in this call. The item, the state edit in `mark` and the wish to write
// the whole state travel in one Change, so they are committed together. The result is dropped, so
// callers do not learn whether the write succeeded.
void App::queue_item(OutboxItem item, std::function<void(State&)> mark, bool whole_state) {
  Change change;
  change.items.push_back(std::move(item));
  change.mark = std::move(mark);
  change.whole_state = whole_state;
  (void)write_change(std::move(change), Way::Owe);
}

void App::queue_blob(OutboxItem item) { queue_item(std::move(item), {}, false); }

std::string App::push_blob(const std::string& kind, std::optional<std::string> recipient,
                           std::vector<std::uint8_t> ct) {
  return push_blob_as(model::uuid_v4(), kind, std::move(recipient), std::move(ct));
}

// The returned id is the one given, and says nothing about whether the item was written. The item
// has neither slot nor group.
std::string App::push_blob_as(std::string id, const std::string& kind, std::optional<std::string> recipient,
                              std::vector<std::uint8_t> ct) {
  OutboxItem item{.id = id, .kind = kind, .ciphertext = std::move(ct), .recipient = std::move(recipient)};
  queue_blob(std::move(item));
  return id;
}

// The id is new on every call, so two versions of the same content have only their slot in common.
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

// The blob takes the attachment's own id, so queueing a file again reuses that id instead of
// making a new one. Without a chat, as for a bot's avatar, the item belongs to no group.
void App::push_file_blob(const std::string& attachment_id, const std::optional<std::string>& chat_id,
                         std::vector<std::uint8_t> ct) {
  std::optional<std::string> group;
  if (chat_id) group = model::relay_name(*chat_id);
  queue_blob(OutboxItem{.id = attachment_id,
                        .kind = model::blob_kind::kFile,
                        .ciphertext = std::move(ct),
                        .group_name = std::move(group)});
}

// Has three outcomes: an error when sealing the local file fails, an empty optional when there is
// no key, and otherwise the item to queue.
tavrin_platform::Result<std::optional<OutboxItem>> App::attachment_item(const std::optional<std::string>& chat_id,
                                                                        const model::Attachment& attachment) {
  auto key = dek();
  if (!key) return std::optional<OutboxItem>();
  auto sealed = files::sealed_local(config_.home, *key, attachment.id);
  // Done before the result is looked at, so the key copy is wiped on the failure path too.
  keys::wipe(*key);
  if (!sealed) return sealed.error();
  std::optional<std::string> group;
  if (chat_id) group = model::relay_name(*chat_id);
  return std::optional<OutboxItem>(OutboxItem{.id = attachment.id,
                                              .kind = model::blob_kind::kFile,
                                              .ciphertext = std::move(*sealed),
                                              .group_name = std::move(group)});
}

// Having no key counts as success with nothing queued; an error always comes from sealing the
// file.
tavrin_platform::Result<void> App::push_attachment(const std::optional<std::string>& chat_id,
                                                   const model::Attachment& attachment) {
  auto item = attachment_item(chat_id, attachment);
  if (!item) return item.error();
  if (*item) queue_blob(std::move(**item));
  return {};
}

// Copies just the four parts the roster blob needs while holding state_mu_; encryption runs after
// the lock is released, so it does not hold up other users of the state.
std::optional<OutboxItem> App::roster_item() {
  State roster;
  {
    std::lock_guard g(state_mu_);
    roster.bots = state_.bots;
    roster.chats = state_.chats;
    roster.routines = state_.routines;
    roster.auto_review = state_.auto_review;
  }
  return roster_item_of(roster);
}

// Takes no state lock, so a caller can pass its own copy or a state it is still preparing. Chats
// go in as their meta() only. Both a missing key and failed encryption give an empty result, but
// only the second is logged.
std::optional<OutboxItem> App::roster_item_of(const State& state) {
  const auto key = dek();
  if (!key) return std::nullopt;
  model::RosterBlob blob;
  blob.bots = state.bots;
  blob.chats.reserve(state.chats.size());
  for (const auto& c : state.chats) blob.chats.push_back(c.meta());
  blob.routines = state.routines;
  blob.auto_review = state.auto_review;
  blob.updated_at = config::now_secs();
  constexpr auto kind = model::blob_kind::kRoster;
  auto ct = crypto::encrypt_json(*key, kind, blob);
  if (!ct) {
    log::error(kSavingTarget, "encrypting roster", {{"error", ct.message()}});
    return std::nullopt;
  }
  return OutboxItem{
      .id = model::uuid_v4(), .kind = kind, .ciphertext = std::move(*ct), .slot = OutboxSlot{kind, false}};
}

void App::push_roster() {
  if (auto item = roster_item()) queue_item(std::move(*item), {}, false);
}

// With `push`, a key and quiet off, one commit carries both blob and state. If no item could be
// made, for instance without a key, the state is still saved on its own. In quiet mode the blob
// may be queued, but the state is not written here. The summary is emitted in every case.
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

// The key is checked first so that no plaintext JSON is built when it could not be encrypted.
// encrypt_chat_text fetches the key again and can still return empty.
std::optional<std::vector<std::uint8_t>> App::encrypt_chat_op(const model::ChatBlob& op) {
  if (!dek()) return std::nullopt;
  return encrypt_chat_text(crypto::record_json(op));
}

// Takes the text by value so that the plaintext can be dropped right after encryption, whether
// that worked or not. A caller that passes a copy keeps its own plaintext.
std::optional<std::vector<std::uint8_t>> App::encrypt_chat_text(std::string text) {
  const auto key = dek();
  if (!key) return std::nullopt;
  auto ct = crypto::encrypt(*key, model::blob_kind::kChat, text);
  crypto::drop_plaintext(text);
  if (!ct) {
    log::error(kSavingTarget, "encrypting chat op", {{"error", ct.message()}});
    return std::nullopt;
  }
  return std::move(*ct);
}

// `json` must be the text of `message`: the encrypted content comes from the first, the slot and
// group from the second, and nothing here compares them.
std::optional<OutboxItem> App::chat_upsert_item(const model::Message& message, const std::string& json) {
  if (!dek()) return std::nullopt;
  auto ct = encrypt_chat_text(model::ChatBlob::upsert_text(json));
  if (!ct) return std::nullopt;
  auto [slot, keep_first] = model::ChatBlob::upsert_slot(message);
  return slot_item(model::blob_kind::kChat, OutboxSlot{std::move(slot), keep_first}, model::relay_name(message.chat_id),
                   std::move(*ct));
}

std::optional<OutboxItem> App::chat_op_item(const model::ChatBlob& op) {
  auto ct = encrypt_chat_op(op);
  if (!ct) return std::nullopt;
  auto [slot, keep_first] = op.slot();
  return slot_item(model::blob_kind::kChat, OutboxSlot{std::move(slot), keep_first}, op.group(), std::move(*ct));
}

void App::push_chat_op(const model::ChatBlob& op) {
  if (auto item = chat_op_item(op)) queue_blob(std::move(*item));
}

// The credentials are copied under their lock and encrypted after it is released. The mark sets
// credentials_uploaded in the same change that queues the blob, so the flag means "handed to the
// outbox", not "received by the relay".
void App::push_credentials() {
  const auto key = dek();
  if (!key) return;
  credentials::Credentials copy;
  {
    std::lock_guard g(credentials_mu_);
    copy = credentials_.copy();
  }
  constexpr auto kind = model::blob_kind::kCredentials;
  auto ct = crypto::encrypt_json(*key, kind, copy);
  if (!ct) {
    log::error(kSavingTarget, "encrypting credentials", {{"error", ct.message()}});
    return;
  }
  queue_item(OutboxItem{.id = model::uuid_v4(),
                        .kind = kind,
                        .ciphertext = std::move(*ct),
                        .slot = OutboxSlot{kind, false}},
             [](State& s) { s.credentials_uploaded = true; }, false);
}

// Each lock has its own scope and is released before push_credentials, which takes credentials_mu_
// itself. An empty changed_at means there is nothing to send yet.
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

// Returns the new hash beside the item instead of storing it, so the caller can record it together
// with the queued blob. An empty result means no key, no change since the recorded hash, or failed
// encryption.
std::optional<std::pair<OutboxItem, std::string>> App::machine_item(const model::Device& device) {
  const auto key = dek();
  if (!key) return std::nullopt;
  // Read once and used for both the hash and the blob, so the recorded hash describes the turns
  // that are really sent.
  auto turns = turns_here();
  std::string hash = sha256_b64(machine_change_key(device, turns));
  {
    std::lock_guard g(state_mu_);
    if (state_.machine_blob_hash == hash) return std::nullopt;
  }
  model::MachineBlob blob{device, std::move(turns)};
  constexpr auto kind = model::blob_kind::kMachine;
  auto ct = crypto::encrypt_json(*key, kind, blob);
  if (!ct) {
    log::error(kSavingTarget, "encrypting machine blob", {{"error", ct.message()}});
    return std::nullopt;
  }
  // The slot name includes the Device's id, so the blobs of different Devices do not share a slot.
  return std::make_pair(OutboxItem{.id = model::uuid_v4(),
                                   .kind = kind,
                                   .ciphertext = std::move(*ct),
                                   .slot = OutboxSlot{std::string(kind) + "-" + device.id, false}},
                        std::move(hash));
}

// The Device entry in the state is refreshed even when the hash shows that no blob is needed.
// state_mu_ is released before machine_item, which locks it again.
void App::push_machine_blob_if_changed() {
  if (!dek()) return;
  auto device = local_device();
  if (!device) return;
  {
    std::lock_guard g(state_mu_);
    upsert_device(state_.devices, *device);
  }
  auto item = machine_item(*device);
  if (!item) return;
  // The hash changes only through this mark, so after failed encryption the old one stays and the
  // next call tries again.
  queue_item(std::move(item->first), [hash = item->second](State& s) { s.machine_blob_hash = hash; }, false);
}

// Queues everything again: first the bots' avatars, then chat after chat its files and messages.
// Ids and unread counts are copied under state_mu_ up front, so that lock is not held while the
// store is read. A chat that fails is logged and skipped, and the rest go on.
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
    // A file not present on this machine cannot be sealed from here, so it is passed over without
    // a log entry.
    if (!files::is_local(config_.home, a.id)) return;
    if (auto r = push_attachment(chat_id, a); !r)
      log::warn(kSavingTarget, "queueing an attachment again", {{"error", r.message()}, {"name", a.name}});
  };
  for (const auto& a : avatars) requeue(a, std::nullopt);

  for (const auto& [chat_id, unread] : chats) {
    // Held for the whole chat, so that dropping its queued blobs, reading its messages and
    // queueing them again is one step for other users of this lock. It is released between chats.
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
    // Finds where the unread tail starts, counting back from the newest message. With five
    // messages that all count and 2 unread, i = 4 gives 1 and i = 3 gives 2, so begin is 3. With
    // none unread it stays at the end; if fewer messages count than `unread` says, it is 0.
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
      // Placed ahead of the first unread message, so the clear covers what comes before and the
      // messages after it can count as unread again.
      if (i == begin) push_chat_op(clear);
      // A message's files are queued before the message that refers to them.
      if (const auto* text = std::get_if<model::Body::Text>(&messages[i].body.value))
        for (const auto& a : text->attachments) requeue(a, chat_id);
      push_chat_op(model::ChatBlob{model::ChatBlob::Upsert{messages[i]}});
    }
    // Covers a chat with nothing unread and one with no messages, where the loop never reached
    // `begin`. Either way exactly one clear is pushed per chat.
    if (begin == messages.size()) push_chat_op(clear);
  }
}

}  // namespace tavrin::app
