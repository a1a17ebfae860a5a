// Internal to the local store: the state writers that run on an open
// transaction (used by the state and outbox operations).
#pragma once

#include <vector>

#include <SQLiteCpp/Database.h>

#include "cli/app/state.hpp"
#include "cli/local_store/state_tx.hpp"

namespace tavrin::local_store {

// Writes the `metadata` row from the state (on every save).
void save_metadata_tx(SQLite::Database& tx, const app::State& state);
// The rows of the `chats` table, in list order.
std::vector<JsonRow> sync_chats(const std::vector<model::Chat>& chats);
// The whole diff-save: metadata, the four record tables, the id lists and
// the last-seen times.
void save_state_tx(SQLite::Database& tx, const app::State& state);

}  // namespace tavrin::local_store
