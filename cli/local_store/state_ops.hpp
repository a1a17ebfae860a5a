// Internal to the local store: the state writers that run on an open
// transaction (used by the state and outbox operations).
#pragma once

#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "cli/model/state.hpp"
#include "cli/local_store/state_tx.hpp"

namespace tavrin::local_store {

// Writes the `metadata` row from the state (on every save).
void save_metadata_tx(SQLite::Database& tx, const app::State& state);
// The rows of the `chats` table, in list order.
std::vector<JsonRow> sync_chats(const std::vector<model::Chat>& chats);
// The whole diff-save: metadata, the four record tables, the id lists and
// the last-seen times.
void save_state_tx(SQLite::Database& tx, const app::State& state);

// The part of the state a queued relay blob's transaction writes (see
// LocalStore::queue_outbox_with_state): the metadata, Devices and chats.
struct ItemStateRows {
  MetadataRow meta;
  std::vector<JsonRow> devices;
  std::vector<JsonRow> chats;
};
ItemStateRows item_state_rows(const app::State& state);
// Deletes a chat's messages, history place and queued blobs, on an open
// transaction.
void delete_chat_rows(SQLite::Database& tx, const std::string& chat_id);
// Queues the item with those rows, on an open transaction under the lock.
void queue_outbox_with_state_tx(LocalStore::Inner& inner, const app::OutboxItem& item, const ItemStateRows& rows);

}  // namespace tavrin::local_store
