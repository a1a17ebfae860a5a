/*
 * Reads a chat's older messages back from the relay, one page per call, into the local store. The
 * store keeps for each chat the place the next page is asked from, and no place means there is
 * nothing left to read. older_messages checks the set-up and turns a RelayError into a failed
 * Result; older_messages_from does the reading and throws.
 */
#include "cli/sync/history.hpp"

#include <vector>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/message.hpp"
#include "cli/relay/relay.hpp"
#include "cli/relay_io/registration.hpp"

namespace tavrin::sync {

using relay::RelayError;
using tavrin_platform::Task;

tavrin_platform::AsyncMutex READING_BACK;

namespace {

// The messages of one page, newest first: the newest version of each slot,
// when it opens as an "upsert" of this chat.
std::vector<model::Message> page_messages(const std::vector<relay::GroupSlot>& slots, const keys::Key32& key,
                                          std::string chat_id) {
  std::vector<model::Message> out;
  out.reserve(slots.size());
  // Walks backwards because a page lists its slots oldest first. A slot that is empty, does not
  // open or holds another chat's message is skipped, so the result can be shorter than the page.
  for (auto slot = slots.rbegin(); slot != slots.rend(); ++slot) {
    if (slot->blobs.empty()) continue;
    auto bytes = keys::unb64(slot->blobs.back().ciphertext);
    if (!bytes) continue;
    auto op = crypto::decrypt_json<model::ChatBlob>(key, model::blob_kind::kChat, crypto::as_text(*bytes));
    if (!op) continue;
    auto* upsert = std::get_if<model::ChatBlob::Upsert>(&op->value);
    if (!upsert || upsert->message.chat_id != chat_id) continue;
    out.push_back(std::move(upsert->message));
  }
  return out;
}

}  // namespace

Task<std::uint64_t> older_messages_from(app::App& app, keys::MachineFile machine,
                                        std::string chat_id) {
  // Held across the awaits until the new place is stored; otherwise two calls could start from the
  // same place and fetch the same page.
  auto held = co_await READING_BACK.lock();

  std::optional<std::int64_t> place;
  try {
    place = app.store().history_before(chat_id);
  } catch (const std::exception& e) {
    // Store failures become RelayError, the one type older_messages catches.
    throw RelayError(e.what());
  }
  if (!place) co_return 0;

  auto relay = app.relay_url();
  if (!relay) throw RelayError("No relay configured");
  auto keys = machine.machine();
  if (!keys) throw RelayError(keys.message());
  const std::string token = co_await app.relay().token(*relay, *keys);
  const std::string group = model::relay_name(chat_id);
  auto [slots, more] = co_await app.relay().group_page(*relay, token, group, kHistoryPageSlots, *place);

  auto key = machine.dek();
  if (!key) throw RelayError(key.message());
  auto messages = page_messages(slots, *key, chat_id);

  try {
    // Messages are stored before the place moves, so a failed insert leaves the place and the next
    // call asks for the same page. If the oldest slot is at 40 and more remain, 40 is stored;
    // otherwise nullopt ends the reading.
    app.store().insert_older(messages);
    std::optional<std::int64_t> next;
    if (!slots.empty() && more) next = slots.front().place;
    app.store().set_history_before(chat_id, next);
  } catch (const std::exception& e) {
    throw RelayError(e.what());
  }
  co_return messages.size();
}

Task<tavrin_platform::Result<void>> older_messages(app::App& app, std::string chat_id) {
  auto relay = app.relay_url();
  if (!relay) co_return tavrin_platform::make_error("No relay configured");
  auto machine = app.machine_file();
  if (!machine) co_return tavrin_platform::make_error("This Device is not paired");
  try {
    if (!machine->machine()) throw RelayError("no machine");
    co_await token_or_register(app, *relay);
    co_await older_messages_from(app, *machine, chat_id);
  } catch (const RelayError& e) {
    co_return tavrin_platform::make_error(e.message());
  }
  co_return tavrin_platform::Result<void>{};
}

}  // namespace tavrin::sync
