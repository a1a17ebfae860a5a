// Internal to the local store: outbox writers that run on an open
// transaction of the connection, under the store's lock (which they do not take).
#pragma once

#include <string>

#include "cli/model/outbox_item.hpp"
#include "cli/local_store/connection.hpp"

namespace tavrin::local_store {

// Records a blob id as applied (an id already listed becomes the newest) and
// keeps only the 2000 newest ids.
void append_applied_blob_tx(LocalStore::Inner& inner, const std::string& blob_id);

// Queues an item. An item with a slot overwrites the queued item of that slot
// in place, keeping its place in the upload order.
void queue_outbox_tx(LocalStore::Inner& inner, const app::OutboxItem& item);

}  // namespace tavrin::local_store
