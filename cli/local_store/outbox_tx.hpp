// Internal to the local store: outbox writers that run on an open
// transaction, without taking the store's lock.
#pragma once

#include <string>

#include <SQLiteCpp/Database.h>

#include "cli/app/outbox_item.hpp"

namespace tavrin::local_store {

// Records a blob id as applied (an id already listed becomes the newest) and
// keeps only the 2000 newest ids.
void append_applied_blob_tx(SQLite::Database& tx, const std::string& blob_id);

// Queues an item. An item with a slot overwrites the queued item of that slot
// in place, keeping its place in the upload order.
void queue_outbox_tx(SQLite::Database& tx, const app::OutboxItem& item);

}  // namespace tavrin::local_store
