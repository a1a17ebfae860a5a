// Loading the persisted state and saving it as a diff of the stored rows.
#include <mutex>
#include <set>

#include "cli/local_store/connection.hpp"
#include "cli/local_store/outbox_tx.hpp"
#include "cli/local_store/state_ops.hpp"
#include "cli/local_store/state_tx.hpp"
#include "cli/model/message.hpp"
#include "platform/record.hpp"

namespace tavrin::local_store {

namespace record = tavrin_platform::record;

namespace {

template <class T>
std::vector<JsonRow> json_rows(const std::vector<T>& records) {
  std::vector<JsonRow> rows;
  rows.reserve(records.size());
  for (const auto& r : records) rows.push_back({r.id, record::to_text(r)});
  return rows;
}

// One row that does not decode fails the whole load with an error naming the table, instead of
// being skipped and silently missing from the state.
template <class T>
std::vector<T> load_json_table(SQLite::Database& conn, const char* table) {
  const auto texts = load_json_texts(conn, table);
  std::vector<T> out;
  out.reserve(texts.size());
  for (const auto& text : texts) {
    try {
      out.push_back(record::from_text<T>(text));
    } catch (const record::Error& e) {
      throw StoreError(std::string("decoding ") + table + " row", e.what());
    }
  }
  return out;
}

// Must run inside the caller's transaction. message_chats is cleared by hand because the triggers
// on messages only add chats to it and do not remove them.
void delete_chat_rows(SQLite::Database& tx, const std::string& chat_id) {
  for (const char* sql : {"DELETE FROM messages WHERE chat_id = ?1", "DELETE FROM message_chats WHERE chat_id = ?1",
                          "DELETE FROM chat_history WHERE chat_id = ?1"}) {
    SQLite::Statement st(tx, sql);
    st.bind(1, chat_id);
    st.exec();
  }
  // Queued blobs are filed under the name derived from the chat id, not under the id itself, so
  // this delete binds a different key.
  SQLite::Statement st(tx, "DELETE FROM outbox WHERE group_name = ?1");
  st.bind(1, model::relay_name(chat_id));
  st.exec();
}

}  // namespace

std::vector<JsonRow> sync_chats(const std::vector<model::Chat>& chats) { return json_rows(chats); }

namespace {
MetadataRow metadata_row(const app::State& state) {
  return MetadataRow{record::to_text(state.auto_review), state.last_seq, state.machine_blob_hash,
                     state.credentials_uploaded};
}
}  // namespace

void save_metadata_tx(SQLite::Database& tx, const app::State& state) { save_metadata_row_tx(tx, metadata_row(state)); }

// Neither begins nor commits, so callers can join further writes to the same transaction.
// device_turns is not among the tables written, although load_state reads it; set_device_turns
// maintains it separately.
void save_state_tx(SQLite::Database& tx, const app::State& state) {
  save_metadata_tx(tx, state);
  sync_json_table(tx, "devices", json_rows(state.devices));
  sync_json_table(tx, "bots", json_rows(state.bots));
  sync_json_table(tx, "chats", sync_chats(state.chats));
  sync_json_table(tx, "routines", json_rows(state.routines));
  sync_ordered_ids(tx, "group_deletes", state.group_deletes);
  sync_ordered_ids(tx, "blob_deletes", state.blob_deletes);
  sync_ordered_ids(tx, "applied_blobs", state.applied_blobs);
  sync_device_seen(tx, state.device_seen);
}

app::State LocalStore::load_state() {
  std::lock_guard lock(inner_->mutex);
  // One read transaction for all the tables: each statement outside one
  // would take and drop the store's shared lock again.
  Tx tx(inner_->db);
  auto& conn = tx.db();
  app::State state;
  // A store without a metadata row is no error: these fields then keep the defaults of app::State.
  if (auto meta = load_metadata_row(conn)) {
    try {
      state.auto_review = record::from_text<model::AutoReview>(meta->auto_review_json);
    } catch (const record::Error& e) {
      throw StoreError("decoding Auto-review state", e.what());
    }
    state.last_seq = meta->last_seq;
    state.machine_blob_hash = meta->machine_blob_hash;
    state.credentials_uploaded = meta->credentials_uploaded;
  }
  state.devices = load_json_table<model::Device>(conn, "devices");
  state.bots = load_json_table<model::Bot>(conn, "bots");
  state.chats = load_json_table<model::Chat>(conn, "chats");
  state.routines = load_json_table<model::Routine>(conn, "routines");
  state.group_deletes = load_ordered_ids(conn, "group_deletes");
  state.blob_deletes = load_ordered_ids(conn, "blob_deletes");
  state.device_seen = load_device_seen(conn);
  for (auto& [id, text] : load_device_turn_texts(conn)) {
    try {
      state.device_turns[id] = record::from_text<std::vector<model::LiveTurn>>(text);
    } catch (const record::Error& e) {
      throw StoreError("decoding a Device's turns", e.what());
    }
  }
  state.applied_blobs = load_ordered_ids(conn, "applied_blobs");
  tx.commit();
  return state;
}

void LocalStore::save_state(const app::State& state) {
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  save_state_tx(tx.db(), state);
  tx.commit();
}

// Saving and deleting share one transaction, so a failure between them cannot leave the two halves
// committed apart. The chats table follows `state` alone, while the ids only remove messages,
// history and queued blobs; a chat still listed in `state` would keep its row there and lose its
// messages.
void LocalStore::save_state_deleting_chats(const app::State& state, const std::vector<std::string>& chat_ids) {
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  save_state_tx(tx.db(), state);
  for (const auto& id : chat_ids) delete_chat_rows(tx.db(), id);
  tx.commit();
}

namespace {

// The queued blobs' groups, one seek each in their index (the smallest,
// then each time the smallest above the last): the outbox holds few groups
// but may hold many blobs, whose bytes lie before the group in each row.
std::vector<std::string> outbox_groups(SQLite::Database& db) {
  // For blobs in groups a, a and b, the first query gives a, the next gives b, and a last one
  // finds nothing: three seeks, however many blobs each group holds.
  std::vector<std::string> groups;
  SQLite::Statement first(db, "SELECT group_name FROM outbox WHERE group_name IS NOT NULL ORDER BY group_name LIMIT 1");
  if (!first.executeStep()) return groups;
  groups.push_back(column_text(first, 0));
  SQLite::Statement next(db,
                         "SELECT group_name FROM outbox WHERE group_name IS NOT NULL AND group_name > ?1 "
                         "ORDER BY group_name LIMIT 1");
  for (;;) {
    next.reset();
    next.bind(1, groups.back());
    if (!next.executeStep()) return groups;
    groups.push_back(column_text(next, 0));
  }
}

}  // namespace

// Works from what is stored and deletes what is not in the given list, so an empty list removes
// the messages of all chats in message_chats and all queued blobs that have a group.
void LocalStore::retain_chats(const std::vector<std::string>& chat_ids) {
  const std::set<std::string> kept(chat_ids.begin(), chat_ids.end());
  std::set<std::string> kept_groups;
  // Groups cannot be compared with chat ids directly, so the kept ids are mapped to group names
  // first; this happens before the mutex is taken.
  for (const auto& id : chat_ids) kept_groups.insert(model::relay_name(id));

  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  auto& db = tx.db();
  // The messages' chats come from their short list, not from the messages.
  std::vector<std::string> held;
  {
    // The list is read to its end before anything is deleted, because the loop below removes rows
    // from this same table.
    SQLite::Statement st(db, "SELECT chat_id FROM message_chats");
    while (st.executeStep()) held.push_back(column_text(st, 0));
  }
  for (const auto& id : held) {
    if (kept.count(id)) continue;
    for (const char* sql :
         {"DELETE FROM messages WHERE chat_id = ?1", "DELETE FROM message_chats WHERE chat_id = ?1"}) {
      SQLite::Statement st(db, sql);
      st.bind(1, id);
      st.exec();
    }
  }
  SQLite::Statement drop_group(db, "DELETE FROM outbox WHERE group_name = ?1");
  // The groups are likewise gathered in full before the first delete, so the seeks do not run over
  // an outbox that is changing.
  for (const auto& group : outbox_groups(db)) {
    if (kept_groups.count(group)) continue;
    drop_group.reset();
    drop_group.bind(1, group);
    drop_group.exec();
  }
  tx.commit();
}

void LocalStore::set_device_turns(const std::string& device_id, const std::vector<model::LiveTurn>& turns) {
  std::lock_guard lock(inner_->mutex);
  // No turns means no row, so load_state creates no entry for the device. Either branch runs a
  // single statement, which SQLite makes atomic by itself, hence no Tx here.
  if (turns.empty()) {
    SQLite::Statement st(inner_->db, "DELETE FROM device_turns WHERE id = ?1");
    st.bind(1, device_id);
    st.exec();
    return;
  }
  SQLite::Statement st(inner_->db,
                       "INSERT INTO device_turns (id, json) VALUES (?1, ?2) "
                       "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
  st.bind(1, device_id);
  st.bind(2, record::to_text(turns));
  st.exec();
}

// Every queued relay blob comes this way (a streamed reply queues one per
// published paragraph): its statements stay prepared.
ItemStateRows item_state_rows(const app::State& state) {
  // Does the JSON encoding without touching the database, which lets queue_outbox_with_state
  // finish it before taking the mutex. Only metadata, devices and chats are covered: changes to
  // bots, routines or the delete lists are not saved on this path and need one of the whole-state
  // calls.
  return ItemStateRows{metadata_row(state), json_rows(state.devices), sync_chats(state.chats)};
}

// Expects the caller to hold the mutex and an open transaction, so that the state rows, the
// applied id and the queued item are committed together.
void queue_outbox_with_state_tx(LocalStore::Inner& inner, const app::OutboxItem& item, const ItemStateRows& rows) {
  {
    CachedStatement upsert(inner, kSaveMetadataSql);
    save_metadata_row_tx(*upsert, rows.meta);
  }
  sync_json_table(inner, "devices", rows.devices);
  sync_json_table(inner, "chats", rows.chats);
  append_applied_blob_tx(inner, item.id);
  queue_outbox_tx(inner, item);
}

void LocalStore::queue_outbox_with_state(const app::OutboxItem& item, const app::State& state) {
  const ItemStateRows rows = item_state_rows(state);
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  queue_outbox_with_state_tx(*inner_, item, rows);
  tx.commit();
}

void LocalStore::queue_outbox_with_whole_state(const app::OutboxItem& item, const app::State& state) {
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  save_state_tx(tx.db(), state);
  // Comes after the whole-state save, which brings applied_blobs in line with state.applied_blobs
  // and could otherwise drop an id that the state does not list yet.
  append_applied_blob_tx(*inner_, item.id);
  queue_outbox_tx(*inner_, item);
  tx.commit();
}

// All items are queued with the state or none are, in the order given. The pointers are
// dereferenced without a check and must not be null. An empty list still saves the state.
void LocalStore::queue_outbox_items_with_whole_state(const std::vector<const app::OutboxItem*>& items,
                                                     const app::State& state) {
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  save_state_tx(tx.db(), state);
  for (const auto* item : items) {
    append_applied_blob_tx(*inner_, item->id);
    queue_outbox_tx(*inner_, *item);
  }
  tx.commit();
}

void LocalStore::remove_outbox_with_state(const std::string& blob_id, const app::State& state) {
  // Takes the batch path with a list of one, so both forms save the same part of the state.
  remove_outbox_items_with_state({blob_id}, state);
}

// The drain calls this once per batch of uploaded items: its statements
// stay prepared.
void LocalStore::remove_outbox_items_with_state(const std::vector<std::string>& blob_ids, const app::State& state) {
  // Of `state` only the metadata row is written; the other tables stay as they are. It is built
  // before locking to keep the encoding outside the mutex.
  const MetadataRow row = metadata_row(state);
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  {
    CachedStatement upsert(*inner_, kSaveMetadataSql);
    save_metadata_row_tx(*upsert, row);
  }
  CachedStatement del(*inner_, "DELETE FROM outbox WHERE id = ?1");
  for (const auto& id : blob_ids) {
    // The one prepared delete serves the whole batch and has to be reset before each new id is
    // bound. An id that is no longer queued matches no row and changes nothing.
    del->reset();
    del->bind(1, id);
    del->exec();
  }
  tx.commit();
}

}  // namespace tavrin::local_store
