/*
 * Writes the lists and single rows of the persisted state to their SQLite tables and reads them
 * back. The list writers share one pattern: load what the table holds, compare it with the wanted
 * content, and touch only the rows that differ, so an unchanged list costs one read. Record tables
 * and id lists treat order differently: the first store each row's index, the second keep old
 * positions and append. Nothing here begins or commits a transaction, so a diff is whole only if
 * the caller's transaction is.
 */
#include "cli/local_store/state_tx.hpp"

#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "cli/local_store/connection.hpp"

namespace tavrin::local_store {

namespace {
// A table name cannot be a bound parameter in SQLite, so it is joined into the text; it must
// therefore be a constant, not data.
std::string sql(const char* a, const char* table, const char* b = "") {
  return std::string(a) + table + b;
}
}  // namespace

// The id is fixed at 1, so the first save inserts the row and each later one replaces its columns.
// The parameter numbers must match the binds in save_metadata_row_tx.
const char* const kSaveMetadataSql =
    "INSERT INTO metadata (id, auto_review_json, last_seq, machine_blob_hash, "
    "credentials_uploaded) VALUES (1, ?1, ?2, ?3, ?4) ON CONFLICT(id) DO UPDATE SET "
    "auto_review_json = excluded.auto_review_json, last_seq = excluded.last_seq, "
    "machine_blob_hash = excluded.machine_blob_hash, "
    "credentials_uploaded = excluded.credentials_uploaded";

// Does not reset the statement: SQLite refuses a bind on one that has been stepped, so a caller
// that keeps it prepared resets it between runs.
void save_metadata_row_tx(SQLite::Statement& st, const MetadataRow& row) {
  st.bind(1, row.auto_review_json);
  st.bind(2, row.last_seq);
  bind_optional(st, 3, row.machine_blob_hash);
  st.bind(4, row.credentials_uploaded ? 1 : 0);
  st.exec();
}

void save_metadata_row_tx(SQLite::Database& tx, const MetadataRow& row) {
  SQLite::Statement st(tx, kSaveMetadataSql);
  save_metadata_row_tx(st, row);
}

// Gives nullopt while no metadata was ever saved, which differs from a row holding default values.
std::optional<MetadataRow> load_metadata_row(SQLite::Database& conn) {
  SQLite::Statement st(conn,
                       "SELECT auto_review_json, last_seq, machine_blob_hash, credentials_uploaded "
                       "FROM metadata WHERE id = 1");
  if (!st.executeStep()) return std::nullopt;
  MetadataRow row;
  row.auto_review_json = column_text(st, 0);
  row.last_seq = column_int(st, 1);
  row.machine_blob_hash = column_optional_text(st, 2);
  row.credentials_uploaded = column_int(st, 3) != 0;
  return row;
}

namespace {

// The statements of a record table's diff, each one literal, so that a
// cached statement can be kept for it.
struct JsonTableSql {
  const char* select;
  const char* upsert;
  const char* del;
};

// Adjacent string literals are joined at compile time, so `table` has to be a literal here; a
// variable would not compile.
#define TAVRIN_JSON_TABLE_SQL(table)                                                                \
  JsonTableSql {                                                                                    \
    "SELECT id, position, json FROM " table,                                                        \
        "INSERT INTO " table " (id, position, json) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET " \
        "position = excluded.position, json = excluded.json",                                      \
        "DELETE FROM " table " WHERE id = ?1"                                                       \
  }

// Compares names by content and throws StoreError for an unlisted one, before any statement runs.
// A new record table needs its own entry here.
const JsonTableSql& json_table_sql(std::string_view table) {
  static const JsonTableSql devices = TAVRIN_JSON_TABLE_SQL("devices");
  static const JsonTableSql bots = TAVRIN_JSON_TABLE_SQL("bots");
  static const JsonTableSql chats = TAVRIN_JSON_TABLE_SQL("chats");
  static const JsonTableSql routines = TAVRIN_JSON_TABLE_SQL("routines");
  if (table == "devices") return devices;
  if (table == "bots") return bots;
  if (table == "chats") return chats;
  if (table == "routines") return routines;
  throw StoreError("writing a record table", "no record table " + std::string(table));
}

#undef TAVRIN_JSON_TABLE_SQL

// The diff on the statements `prepare` gives for each text: the select,
// read to its end first, then the upsert and the delete, each asked for
// only once a row needs it.
template <class Prepare>
void sync_json_rows(Prepare&& prepare, const JsonTableSql& sql, const std::vector<JsonRow>& rows) {
  // A snapshot from before the first write, not updated by the loops below. The ids in `rows` must
  // therefore be distinct, since a repeated one would be compared with an outdated position.
  struct Stored {
    std::int64_t position;
    std::string json;
  };
  std::unordered_map<std::string, Stored> stored;
  {
    SQLite::Statement& st = prepare(sql.select);
    while (st.executeStep()) stored[column_text(st, 0)] = Stored{column_int(st, 1), column_text(st, 2)};
  }

  // Kept across iterations, so `prepare` must return a reference that stays valid after it is
  // called again for the delete.
  SQLite::Statement* up = nullptr;
  std::unordered_set<std::string> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto index = static_cast<std::int64_t>(i);
    kept.insert(row.id);
    auto it = stored.find(row.id);
    // Position is the plain index, so removing an early row rewrites those after it. With a, b, c
    // stored at 0, 1, 2 and b, c wanted, b moves to 0, c to 1, and a is deleted below. Dropping
    // only c would cost a single delete.
    if (it != stored.end() && it->second.position == index && it->second.json == row.json) continue;
    if (!up) up = &prepare(sql.upsert);
    // A statement must be reset before it is bound again; on one not yet run this changes nothing.
    up->reset();
    up->bind(1, row.id);
    up->bind(2, index);
    up->bind(3, row.json);
    up->exec();
  }

  SQLite::Statement* del = nullptr;
  // Deletes come last, so for a moment an outgoing row and a moved one can share a position. This
  // works only while the tables do not demand unique positions.
  for (const auto& [id, _] : stored) {
    if (kept.count(id)) continue;
    if (!del) del = &prepare(sql.del);
    del->reset();
    del->bind(1, id);
    del->exec();
  }
}

}  // namespace

void sync_json_table(SQLite::Database& tx, const char* table, const std::vector<JsonRow>& rows) {
  // Held by pointer so that growth of the vector does not move a statement the diff still refers
  // to.
  std::vector<std::unique_ptr<SQLite::Statement>> made;
  sync_json_rows([&](const char* text) -> SQLite::Statement& {
    return *made.emplace_back(std::make_unique<SQLite::Statement>(tx, text));
  }, json_table_sql(table), rows);
}

void sync_json_table(LocalStore::Inner& inner, const char* table, const std::vector<JsonRow>& rows) {
  // Keeps each cached statement in use until the diff ends; the double dereference goes through
  // the pointer and then the CachedStatement.
  std::vector<std::unique_ptr<CachedStatement>> used;
  sync_json_rows([&](const char* text) -> SQLite::Statement& {
    return **used.emplace_back(std::make_unique<CachedStatement>(inner, text));
  }, json_table_sql(table), rows);
}

std::vector<std::string> load_json_texts(SQLite::Database& conn, const char* table) {
  SQLite::Statement st(conn, sql("SELECT json FROM ", table, " ORDER BY position"));
  std::vector<std::string> texts;
  while (st.executeStep()) texts.push_back(column_text(st, 0));
  return texts;
}

// The order of `ids` counts only for new entries; a reordering of stored ones is not written. With
// a, b, c at 1, 2, 3 and the list c, a, d, b is deleted, d goes in at 4, and the table then reads
// a, c, d.
void sync_ordered_ids(SQLite::Database& tx, const char* table, const std::vector<std::string>& ids) {
  std::vector<std::pair<std::string, std::int64_t>> stored;
  {
    SQLite::Statement st(tx, sql("SELECT id, position FROM ", table, " ORDER BY position"));
    while (st.executeStep()) stored.emplace_back(column_text(st, 0), column_int(st, 1));
  }
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  std::unordered_set<std::string> present;
  std::int64_t next = 0;
  SQLite::Statement del(tx, sql("DELETE FROM ", table, " WHERE id = ?1"));
  for (const auto& [id, position] : stored) {
    // Taken before the check for deletion, so positions of rows removed in this call count too:
    // with a at 1 and b at 2, the list a, c puts c at 3. An empty table starts at 1.
    next = std::max(next, position);
    if (wanted.count(id)) {
      present.insert(id);
      continue;
    }
    del.reset();
    del.bind(1, id);
    del.exec();
  }
  SQLite::Statement ins(tx, sql("INSERT INTO ", table, " (id, position) VALUES (?1, ?2)"));
  for (const auto& id : ids) {
    // A duplicate within the list is stored once, at its first place.
    if (!present.insert(id).second) continue;
    ins.reset();
    ins.bind(1, id);
    ins.bind(2, ++next);
    ins.exec();
  }
}

std::vector<std::string> load_ordered_ids(SQLite::Database& conn, const char* table) {
  SQLite::Statement st(conn, sql("SELECT id FROM ", table, " ORDER BY position"));
  std::vector<std::string> ids;
  while (st.executeStep()) ids.push_back(column_text(st, 0));
  return ids;
}

// Makes the table equal to the map: devices missing from it lose their row, and an empty map
// clears the table.
void sync_device_seen(SQLite::Database& tx, const std::map<std::string, std::int64_t>& seen) {
  const auto stored = load_device_seen(tx);
  SQLite::Statement up(tx,
                       "INSERT INTO device_seen (id, seen_at) VALUES (?1, ?2) "
                       "ON CONFLICT(id) DO UPDATE SET seen_at = excluded.seen_at");
  for (const auto& [id, at] : seen) {
    auto it = stored.find(id);
    // Compares for equality, not for later, so an earlier time also overwrites the stored one.
    if (it != stored.end() && it->second == at) continue;
    up.reset();
    up.bind(1, id);
    up.bind(2, at);
    up.exec();
  }
  SQLite::Statement del(tx, "DELETE FROM device_seen WHERE id = ?1");
  for (const auto& [id, _] : stored) {
    if (seen.count(id)) continue;
    del.reset();
    del.bind(1, id);
    del.exec();
  }
}

std::map<std::string, std::int64_t> load_device_seen(SQLite::Database& conn) {
  SQLite::Statement st(conn, "SELECT id, seen_at FROM device_seen");
  std::map<std::string, std::int64_t> seen;
  while (st.executeStep()) seen[column_text(st, 0)] = column_int(st, 1);
  return seen;
}

// Returns the JSON unparsed; a malformed text is not noticed here.
std::map<std::string, std::string> load_device_turn_texts(SQLite::Database& conn) {
  SQLite::Statement st(conn, "SELECT id, json FROM device_turns");
  std::map<std::string, std::string> turns;
  while (st.executeStep()) turns[column_text(st, 0)] = column_text(st, 1);
  return turns;
}

}  // namespace tavrin::local_store
