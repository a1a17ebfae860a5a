/*
 * Checks how application state is written to its tables: lists of JSON records, ordered ids,
 * device times, the single metadata row and each chat's history place. The table writers run
 * inside a transaction on a connection of the test's own, and changes_of returns how many rows
 * they touched. That number matters as much as the content, because the sync functions must leave
 * unchanged rows alone. The history test goes through the LocalStore instead.
 */
#include <gtest/gtest.h>

#include "cli/local_store/local_store.hpp"
#include "cli/local_store/connection.hpp"
#include "cli/local_store/state_tx.hpp"
#include "store_test_util.hpp"

using namespace tavrin::local_store;
using namespace tavrin_test;

namespace {

// A store file with its schema, and a connection of the test's own to drive
// the table writers directly.
struct Tables {
  TempDir dir;
  std::filesystem::path path = dir / "tavrin.sqlite3";
  LocalStore store = LocalStore::open(path);
  // Must come after store: without the create flag this open needs the file to exist, and the
  // writers need the tables that opening the store made.
  SQLite::Database conn{path.string(), SQLITE_OPEN_READWRITE};

  int changes_of(const std::function<void(SQLite::Database&)>& f) {
    // SQLite's total counts the rows inserted, updated or deleted through this connection only, so
    // writes by store do not show. An update to the same value would count too, so a result of 0
    // means that no row was written at all.
    const int before = conn.getTotalChanges();
    Tx tx(conn);
    f(conn);
    tx.commit();
    return conn.getTotalChanges() - before;
  }
  std::vector<std::pair<std::string, std::int64_t>> positions(const char* table) {
    SQLite::Statement st(conn, std::string("SELECT id, position FROM ") + table + " ORDER BY position");
    std::vector<std::pair<std::string, std::int64_t>> out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getInt64());
    return out;
  }
};

std::vector<JsonRow> rows(std::initializer_list<const char*> ids) {
  std::vector<JsonRow> out;
  for (const char* id : ids) out.push_back({id, std::string("{\"id\":\"") + id + "\"}"});
  return out;
}

}  // namespace

TEST(LocalStoreStateTables, JsonTableWritesOnlyWhatChanged) {
  Tables t;
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_json_table(tx, "bots", rows({"a", "b", "c"})); }), 3);
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_json_table(tx, "bots", rows({"a", "b", "c"})); }), 0);
  // Moving c to the front rewrites every row whose index changed.
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_json_table(tx, "bots", rows({"c", "a", "b"})); }), 3);
  // Changing one JSON text rewrites only that row; a removed id is deleted.
  auto next = rows({"c", "a"});
  // Only the text of a changes; c keeps both its text and index 0.
  next[1].json = "{\"id\":\"a\",\"name\":\"x\"}";
  // One update for a and one delete for b.
  EXPECT_EQ(t.changes_of([&](auto& tx) { sync_json_table(tx, "bots", next); }), 2);
  EXPECT_EQ(load_json_texts(t.conn, "bots"), (std::vector<std::string>{next[0].json, next[1].json}));
  // A new record in the middle: one insert, one moved row.
  EXPECT_EQ(t.changes_of([&](auto& tx) {
              sync_json_table(tx, "bots", {next[0], {"n", "{}"}, next[1]});
            }),
            2);
  // Positions here are the list indexes, from 0 and without gaps, so an insertion shifts what
  // follows: a goes from 1 to 2.
  EXPECT_EQ(t.positions("bots"), (std::vector<std::pair<std::string, std::int64_t>>{{"c", 0}, {"n", 1}, {"a", 2}}));
}

TEST(LocalStoreStateTables, OrderedIdsKeepPositionsAndCountDeletedOnes) {
  Tables t;
  t.changes_of([](auto& tx) { sync_ordered_ids(tx, "blob_deletes", {"x", "y", "z"}); });
  // One delete for z and two inserts; x and y stay untouched.
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_ordered_ids(tx, "blob_deletes", {"x", "y", "p", "q"}); }), 3);
  // Unlike the JSON tables, positions start at 1 and are not closed up. z held 3 when this sync
  // began, so p gets 4 and q gets 5.
  EXPECT_EQ(t.positions("blob_deletes"),
            (std::vector<std::pair<std::string, std::int64_t>>{{"x", 1}, {"y", 2}, {"p", 4}, {"q", 5}}));
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_ordered_ids(tx, "blob_deletes", {"x", "y", "p", "q"}); }), 0);
  EXPECT_EQ(load_ordered_ids(t.conn, "blob_deletes"), (std::vector<std::string>{"x", "y", "p", "q"}));
}

TEST(LocalStoreStateTables, DeviceSeenWritesChangedTimesOnly) {
  Tables t;
  t.changes_of([](auto& tx) { sync_device_seen(tx, {{"a", 10}, {"b", 20}}); });
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_device_seen(tx, {{"a", 10}, {"b", 21}}); }), 1);
  // An id missing from the new map is deleted: one change for a, none for b.
  EXPECT_EQ(t.changes_of([](auto& tx) { sync_device_seen(tx, {{"b", 21}}); }), 1);
  EXPECT_EQ(load_device_seen(t.conn), (std::map<std::string, std::int64_t>{{"b", 21}}));
}

TEST(LocalStoreStateTables, MetadataRowRoundTripsAndIsReplacedWhole) {
  Tables t;
  EXPECT_FALSE(load_metadata_row(t.conn).has_value());
  t.changes_of([](auto& tx) { save_metadata_row_tx(tx, {"{\"a\":1}", 42, "hash", true}); });
  // The second save must clear the hash, not keep the old one, since an absent value is stored as
  // such.
  t.changes_of([](auto& tx) { save_metadata_row_tx(tx, {"{}", -7, std::nullopt, false}); });
  auto row = load_metadata_row(t.conn);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->auto_review_json, "{}");
  EXPECT_EQ(row->last_seq, -7);
  EXPECT_FALSE(row->machine_blob_hash.has_value());
  EXPECT_FALSE(row->credentials_uploaded);
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM metadata"), 1);
  t.conn.exec("UPDATE metadata SET credentials_uploaded = 5");
  // Any value other than zero reads as true, not just the 1 expected of a flag.
  EXPECT_TRUE(load_metadata_row(t.conn)->credentials_uploaded);
}

TEST(LocalStoreStateTables, HistoryPlaceSetReplaceAndDelete) {
  Tables t;
  EXPECT_FALSE(t.store.history_before("chat-1").has_value());
  t.store.set_history_before("chat-1", 50);
  t.store.set_history_before("chat-1", -3);
  // A second set replaces the first, and a negative place is a value like any other, not a sign
  // for none.
  EXPECT_EQ(t.store.history_before("chat-1"), -3);
  t.store.set_history_before("chat-b", 7);
  t.store.set_history_before("chat-A", 8);
  // Sorted by the bytes of the id, not by insertion or alphabet: "1" is before "A", and the
  // capital "A" before "b".
  EXPECT_EQ(t.store.chats_with_history_before(), (std::vector<std::string>{"chat-1", "chat-A", "chat-b"}));
  // Setting no value deletes the row, so the chat also leaves the list below.
  t.store.set_history_before("chat-1", std::nullopt);
  EXPECT_FALSE(t.store.history_before("chat-1").has_value());
  EXPECT_EQ(t.store.chats_with_history_before(), (std::vector<std::string>{"chat-A", "chat-b"}));
}
