#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "cli/local_store/local_store.hpp"
#include "store_test_util.hpp"

using tavrin::local_store::LocalStore;
using tavrin::local_store::StoreError;
using namespace tavrin_test;
namespace fs = std::filesystem;

namespace {

// Rowid order in sqlite_master is the order of creation, so callers can compare against a list
// directly when one open made everything. The NOT LIKE filter leaves out the indexes SQLite makes
// by itself for keys.
std::vector<std::string> names_of(const fs::path& db, const std::string& type) {
  SQLite::Database conn(db.string(), SQLITE_OPEN_READONLY);
  SQLite::Statement st(conn, "SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY rowid");
  st.bind(1, type);
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).getString());
  return out;
}

// Listed in creation order, which the first test compares exactly. A table added here also needs a
// row that fits its columns in the clearing test.
const std::vector<std::string> kTables = {"metadata",      "devices",      "bots",          "chats",
                                          "routines",      "group_deletes", "blob_deletes", "device_seen",
                                          "applied_blobs", "chat_history", "messages",     "message_chats",
                                          "outbox",        "device_turns",  "sent_jobs",    "replay_ids"};
const std::vector<std::string> kIndexes = {"applied_blobs_position", "messages_chat_position", "messages_chat_order",
                                           "messages_author", "messages_command_runs", "outbox_slot", "outbox_group",
                                           "replay_ids_order"};

}  // namespace

TEST(LocalStoreFile, OpenCreatesMissingDirectoryAndFullSchemaOwnerOnly) {
  TempDir dir;
  const fs::path db = dir / "nested/data/tavrin.sqlite3";
  // The store has to stay open for the checks below: SQLite normally removes the -wal and -shm
  // files when the last connection closes.
  auto store = LocalStore::open(db);

  EXPECT_EQ(names_of(db, "table"), kTables);
  EXPECT_EQ(names_of(db, "index"), kIndexes);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(file_mode(db), 0600u);
  // The write-ahead log and shared memory follow the database file's mode.
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = db;
    // += appends to the file name, giving tavrin.sqlite3-wal. The / operator would name an entry
    // inside the database path.
    companion += suffix;
    ASSERT_TRUE(fs::exists(companion)) << suffix;
    EXPECT_EQ(file_mode(companion), 0600u) << suffix;
  }
  SQLite::Database conn(db.string(), SQLITE_OPEN_READONLY);
  // WAL mode is recorded in the database file, so a fresh connection reports it without having set
  // it.
  EXPECT_EQ(conn.execAndGet("PRAGMA journal_mode").getString(), "wal");
}

TEST(LocalStoreFile, FileIsNeverWiderThanOwnerOnlyEvenUnderAPermissiveUmask) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  // With a umask of 0 no permission bits are masked off, so 0600 can only come from the open
  // itself. The umask belongs to the whole process and is put back right after the open.
  mode_t old = ::umask(0);
  auto store = LocalStore::open(db);
  ::umask(old);
  EXPECT_EQ(file_mode(db), 0600u);
  fs::path wal = db;
  wal += "-wal";
  EXPECT_EQ(file_mode(wal), 0600u);
}

TEST(LocalStoreFile, ReopenKeepsRowsAndResetsVersionAndMode) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  { auto store = LocalStore::open(db); }
  exec_sql(db, "INSERT INTO device_turns (id, json) VALUES ('d', '[]'); PRAGMA user_version = 7;");
  // Replaces the mode with 0604, readable by others, so the final check shows that reopening
  // narrows a file that already exists.
  fs::permissions(db, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);

  auto store = LocalStore::open(db);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM device_turns"), 1);
  EXPECT_EQ(query_int(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(file_mode(db), 0600u);
}

TEST(LocalStoreFile, OlderFileGetsOnlyTheMissingTables) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  // An older file: one table with a different shape, nothing else.
  exec_sql(db, "CREATE TABLE devices (id TEXT PRIMARY KEY, extra TEXT); INSERT INTO devices VALUES ('a', 'x');");
  auto store = LocalStore::open(db);
  // Only the number is compared, since the order differs: devices was there first, whereas kTables
  // begins with metadata. The indexes are all made by this open, so their order still holds.
  EXPECT_EQ(names_of(db, "table").size(), kTables.size());
  EXPECT_EQ(names_of(db, "index"), kIndexes);
  // The existing table was left as it was.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM pragma_table_info('devices') WHERE name = 'extra'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM devices"), 1);
}

// A home written before the applied-blob list had its position index: its
// next open adds the index, keeps the list as it was, and the list goes on
// trimming its oldest ids.
TEST(LocalStoreFile, HomeWithoutTheAppliedBlobIndexGetsItAndKeepsItsList) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  { auto store = LocalStore::open(db); }
  // The transaction makes the 2000 inserts one commit instead of 2000. Positions run from 1 to
  // 2000, which fills the list to its limit.
  std::string old = "DROP INDEX applied_blobs_position; BEGIN;";
  for (int i = 1; i <= 2000; ++i)
    old += "INSERT INTO applied_blobs (id, position) VALUES ('old-" + std::to_string(i) + "', " + std::to_string(i) + ");";
  old += "INSERT INTO messages VALUES ('m', 'c', 1, 1.0, 1.0, 'you', NULL, 'text', 1, 1, '{}'); COMMIT;";
  exec_sql(db, old);
  // Makes sure the index is really gone. If it were still there, the checks after the open would
  // prove nothing.
  ASSERT_EQ(query_int(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'applied_blobs_position'"), 0);

  auto store = LocalStore::open(db);
  // The index added last is listed last.
  auto indexes = names_of(db, "index");
  auto want = kIndexes;
  std::sort(indexes.begin(), indexes.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(indexes, want);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages"), 1);
  auto applied = store.load_state().applied_blobs;
  ASSERT_EQ(applied.size(), 2000u);
  EXPECT_EQ(applied.front(), "old-1");
  EXPECT_EQ(applied.back(), "old-2000");

  // Queuing adds the item's own id at position 2001. That makes 2001 ids, one over the limit, so
  // old-1 is trimmed. The State passed in lists no applied blobs, yet the stored list survives.
  store.queue_outbox_with_state(tavrin::app::OutboxItem{"new", "kind", {1}, std::nullopt, std::nullopt, std::nullopt},
                                tavrin::app::State{});
  applied = store.load_state().applied_blobs;
  ASSERT_EQ(applied.size(), 2000u);
  EXPECT_EQ(applied.front(), "old-2");
  EXPECT_EQ(applied.back(), "new");
  // Positions keep growing after a trim instead of being numbered afresh, so the remaining rows, 2
  // to 2001, need no rewrite.
  EXPECT_EQ(query_int(db, "SELECT MAX(position) FROM applied_blobs"), 2001);
}

// A home written before the list of the chats its messages belong to: its
// next open makes the list from the messages once, and start-up's
// dropping of deleted chats finds the chats the home held before.
TEST(LocalStoreFile, HomeWithoutTheListOfMessageChatsGetsItFromItsMessages) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  { auto store = LocalStore::open(db); }
  // The triggers go before the inserts, so the three messages are stored with nothing recording
  // their chats. The next open has only the messages to work from.
  exec_sql(db,
           "DROP TRIGGER message_chats_insert; DROP TRIGGER message_chats_update; DROP TABLE message_chats;"
           "INSERT INTO messages VALUES ('m1', 'kept', 1, 1.0, 1.0, 'you', NULL, 'text', 1, 1, '{}');"
           "INSERT INTO messages VALUES ('m2', 'deleted', 1, 1.0, 1.0, 'you', NULL, 'text', 1, 1, '{}');"
           "INSERT INTO messages VALUES ('m3', 'deleted', 2, 2.0, 2.0, 'you', NULL, 'text', 1, 1, '{}');");

  auto store = LocalStore::open(db);
  // The table made last is listed last.
  auto tables = names_of(db, "table");
  auto want = kTables;
  std::sort(tables.begin(), tables.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(tables, want);
  EXPECT_EQ(names_of(db, "trigger"), (std::vector<std::string>{"message_chats_insert", "message_chats_update"}));
  EXPECT_EQ(names_of(db, "index"), kIndexes);
  // Three messages in two chats give two rows: "deleted" is listed once although m2 and m3 both
  // belong to it.
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM message_chats"), 2);
  store.retain_chats({"kept"});
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages WHERE chat_id = 'kept'"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM messages"), 1);
}

TEST(LocalStoreFile, NotADatabaseFailsWithSqliteError) {
  TempDir dir;
  // The file is 4096 bytes long but lacks the header that SQLite looks for, so it is rejected for
  // its content and not for being empty or short.
  const fs::path db = dir.write("tavrin.sqlite3", std::string(4096, 'x'));
  try {
    (void)LocalStore::open(db);
    FAIL() << "opened a file that is not a database";
  } catch (const StoreError& e) {
    // This handler stands before the general one so that a StoreError is told apart: the file
    // could be opened, and SQLite's own message must come through unwrapped.
    FAIL() << "wrapped as an opening failure: " << e.what();
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
  }
}

TEST(LocalStoreFile, UnopenablePathFailsWithOpeningContext) {
  TempDir dir;
  fs::create_directories(dir / "a-directory");
  try {
    (void)LocalStore::open(dir / "a-directory");
    FAIL() << "opened a directory";
  } catch (const StoreError& e) {
    // Here the path itself can't be opened as a file, and the context must name it so that the
    // user can tell which one failed.
    EXPECT_EQ(e.context(), "opening " + (dir / "a-directory").string());
  }
}

TEST(LocalStoreFile, FileColonNameIsAPlainFileNotAUri) {
  TempDir dir;
  const fs::path old_cwd = fs::current_path();
  // The name has to be passed bare, because a directory in front would stop it from starting with
  // "file:". The working directory is shared by the process, so it is restored before the
  // temporary directory goes.
  fs::current_path(dir.path());
  {
    // As a URI this would name an in-memory database.
    auto store = LocalStore::open("file::memory:");
    // The row shows that the store wrote to disk: the block closes the store, and an in-memory
    // database would be lost with it.
    store.insert_sent_job({"job-1", "chat-1", "bot-1", std::nullopt, "dev-1", 1.0});
  }
  fs::current_path(old_cwd);
  ASSERT_TRUE(fs::exists(dir / "file::memory:"));
  EXPECT_EQ(query_int(dir / "file::memory:", "SELECT COUNT(*) FROM sent_jobs"), 1);
}

TEST(LocalStoreFile, ClearEmptiesEveryTableAndTruncatesTheLog) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  auto store = LocalStore::open(db);
  store.clear();  // an empty store clears too

  std::string fill;
  for (const auto& t : kTables) {
    if (t == "metadata") {
      fill += "INSERT INTO metadata VALUES (1, '{}', 0, NULL, 0);";
    } else if (t == "messages") {
      fill += "INSERT INTO messages VALUES ('m', 'c', 1, 1.0, 1.0, 'you', NULL, 'text', 1, 1, '{}');";
    } else if (t == "outbox") {
      fill += "INSERT INTO outbox (id, kind, ciphertext) VALUES ('o', 'k', x'00');";
    } else if (t == "sent_jobs") {
      fill += "INSERT INTO sent_jobs VALUES ('j', 'c', 'b', NULL, 'r', 1.0);";
    } else if (t == "device_seen") {
      fill += "INSERT INTO device_seen VALUES ('d', 1);";
    } else if (t == "message_chats") {
      // messages comes earlier in kTables, and its row for chat 'c' already puts 'c' in this
      // table. A plain INSERT would then clash, so a duplicate is ignored.
      fill += "INSERT OR IGNORE INTO message_chats VALUES ('c');";
    } else if (t == "chat_history") {
      fill += "INSERT INTO chat_history VALUES ('c', 1);";
    } else if (t == "device_turns") {
      fill += "INSERT INTO device_turns VALUES ('d', '[]');";
    } else if (t == "group_deletes" || t == "blob_deletes" || t == "applied_blobs") {
      fill += "INSERT INTO " + t + " VALUES ('x', 1);";
    } else {
      // Fits the tables whose rows are an id, a number and JSON text, such as devices and bots. A
      // table with other columns needs its own branch above.
      fill += "INSERT INTO " + t + " VALUES ('x', 0, '{}');";
    }
  }
  exec_sql(db, fill);
  fs::path wal = db;
  wal += "-wal";
  // The log must hold something first, or the size of 0 after clearing would not show a
  // truncation.
  ASSERT_GT(fs::file_size(wal), 0u);

  store.clear();
  for (const auto& t : kTables) EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM " + t), 0) << t;
  // Measured while the store is still open, so it is clear() that cut the log to nothing, not the
  // clean-up at close.
  EXPECT_EQ(fs::file_size(wal), 0u);
}

TEST(LocalStoreFile, FailingDeleteInClearEmptiesNothing) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  auto store = LocalStore::open(db);
  // The trigger fires once for each row, so sent_jobs needs a row for the delete to be refused.
  // The devices row, whose own delete is allowed, shows whether the whole clear was undone.
  exec_sql(db,
           "INSERT INTO devices VALUES ('d', 0, '{}');"
           "INSERT INTO sent_jobs VALUES ('j', 'c', 'b', NULL, 'r', 1.0);"
           "CREATE TRIGGER no_clear BEFORE DELETE ON sent_jobs BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(store.clear(), std::exception);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_jobs"), 1);
  // The store goes on working after the rolled-back transaction.
  exec_sql(db, "DROP TRIGGER no_clear");
  store.clear();
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM sent_jobs"), 0);
}
