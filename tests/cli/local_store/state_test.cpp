/*
 * Checks that a LocalStore writes a State to its SQLite file and reads the same State back, with
 * as few row writes as the change needs. Each test opens a fresh store in its own temporary
 * directory, drives it through saves, queued outbox items or chat removals, then compares a reload
 * with what was saved. Many tests also go to the file by its path, to plant rows and triggers or
 * to count rows, so they see what really reached the disk. The later tests cover how messages and
 * outbox blobs are dropped along with their chats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cli/model/state.hpp"
#include "cli/local_store/local_store.hpp"
#include "store_test_util.hpp"

using tavrin::app::OutboxItem;
using tavrin::app::OutboxSlot;
using tavrin::app::State;
using tavrin::local_store::LocalStore;
using tavrin::local_store::StoreError;
namespace model = tavrin::model;
using namespace tavrin_test;

namespace {

// Member order matters: path is built from dir, and store opens path. Destruction runs in reverse,
// so the store is closed before its directory object goes.
struct Store {
  TempDir dir;
  std::filesystem::path path = dir / "tavrin.sqlite3";
  LocalStore store = LocalStore::open(path);

  // Asks the file by path instead of a store method. The table name is pasted into the SQL, since
  // a name can't be a bound parameter, so pass plain table names only.
  std::int64_t count(const std::string& table) { return query_int(path, "SELECT COUNT(*) FROM " + table); }
};

model::Bot bot_with_id(const std::string& id) {
  model::Bot b;
  b.id = id;
  b.name = "Bot " + id;
  b.runner_id = "dev-1";
  b.provider = "anthropic";
  // The half second is exact in a double, so comparing bots with == after a round trip is sound
  // and still shows whether the fraction was kept.
  b.created_at = 1700000000.5;
  return b;
}

model::Chat chat(const std::string& id) {
  model::Chat c;
  c.id = id;
  c.kind = "direct";
  c.bot_ids = {"bot-a"};
  return c;
}

// Gives every field that expect_same_persisted compares a value other than the one an empty store
// loads, so a field that a save or load drops shows up as a difference.
State sample_state() {
  State s;
  model::Device d;
  d.id = "dev-1";
  d.name = "Laptop";
  d.updated_at = 1700000000;
  s.devices = {d};
  s.bots = {bot_with_id("bot-a"), bot_with_id("bot-b"), bot_with_id("bot-c")};
  s.chats = {chat("chat-1"), chat("chat-2")};
  model::Routine r;
  r.id = "rt-1";
  r.bot_id = "bot-a";
  r.schedule = "every 1h";
  s.routines = {r};
  // An empty store loads true here, so only false proves that the flag was stored.
  s.auto_review.is_enabled = false;
  s.auto_review.rules = {{"rule-1", "allow ls", "allow", std::nullopt}};
  s.last_seq = 77;
  s.machine_blob_hash = "hash";
  s.credentials_uploaded = true;
  s.group_deletes = {"g1"};
  s.blob_deletes = {"b1", "b2"};
  s.applied_blobs = {"a1", "a2"};
  s.device_seen = {{"dev-2", 1700000100}};
  return s;
}

// What a load gives back of a saved state (the fields that persist).
void expect_same_persisted(const State& got, const State& want) {
  EXPECT_EQ(got.devices, want.devices);
  EXPECT_EQ(got.bots, want.bots);
  EXPECT_EQ(got.chats, want.chats);
  EXPECT_EQ(got.routines, want.routines);
  EXPECT_EQ(got.auto_review, want.auto_review);
  EXPECT_EQ(got.last_seq, want.last_seq);
  EXPECT_EQ(got.machine_blob_hash, want.machine_blob_hash);
  EXPECT_EQ(got.credentials_uploaded, want.credentials_uploaded);
  EXPECT_EQ(got.group_deletes, want.group_deletes);
  EXPECT_EQ(got.blob_deletes, want.blob_deletes);
  EXPECT_EQ(got.applied_blobs, want.applied_blobs);
  // device_turns is left out of the comparison because the tests store it through
  // set_device_turns, not as part of a saved State.
  EXPECT_EQ(got.device_seen, want.device_seen);
}

}  // namespace

// A load with nothing saved must succeed and give usable defaults. Auto-review is the one flag
// that starts switched on.
TEST(LocalStoreState, EmptyStoreLoadsDefaults) {
  Store t;
  State s = t.store.load_state();
  EXPECT_TRUE(s.auto_review.is_enabled);
  EXPECT_TRUE(s.auto_review.rules.empty());
  EXPECT_EQ(s.last_seq, 0);
  EXPECT_FALSE(s.machine_blob_hash.has_value());
  EXPECT_FALSE(s.credentials_uploaded);
  EXPECT_TRUE(s.devices.empty() && s.bots.empty() && s.chats.empty() && s.routines.empty());
  EXPECT_TRUE(s.device_seen.empty() && s.device_turns.empty() && s.applied_blobs.empty());
}

TEST(LocalStoreState, SaveAndLoadRoundTripAcrossReopen) {
  Store t;
  const State s = sample_state();
  t.store.save_state(s);
  model::LiveTurn turn{"job-1", "chat-1", "bot-a", std::nullopt, std::nullopt};
  t.store.set_device_turns("dev-2", {turn});
  // The right-hand side runs first, so the second store opens while the first still has the file
  // open, and only then replaces it. The load below therefore can't be answered from the first
  // object's memory.
  t.store = LocalStore::open(t.path);
  State loaded = t.store.load_state();
  expect_same_persisted(loaded, s);
  EXPECT_EQ(loaded.device_turns, (std::map<std::string, std::vector<model::LiveTurn>>{{"dev-2", {turn}}}));

  // An empty list has to remove the device's entry: the loaded map is empty, rather than holding
  // "dev-2" with no turns.
  t.store.set_device_turns("dev-2", {});
  EXPECT_TRUE(t.store.load_state().device_turns.empty());
}

TEST(LocalStoreState, IdenticalSecondSaveWritesOnlyMetadata) {
  Store t;
  State s = sample_state();
  t.store.save_state(s);
  // Count every row write of the second save with triggers on each table.
  std::string triggers = "CREATE TABLE writes (tbl TEXT);";
  // Nine tables with three operations each give 27 triggers. A new table that save_state writes
  // must be added here, or its needless rewrites go unnoticed.
  for (const char* table : {"metadata", "devices", "bots", "chats", "routines", "group_deletes", "blob_deletes",
                            "applied_blobs", "device_seen"}) {
    for (const char* op : {"INSERT", "UPDATE", "DELETE"}) {
      triggers += std::string("CREATE TRIGGER w_") + table + "_" + op + " AFTER " + op + " ON " + table +
                  " BEGIN INSERT INTO writes VALUES ('" + table + "'); END;";
    }
  }
  // Triggers live in the file's schema, so they also fire for writes made on the store's own
  // connection. They are added after the first save so that its inserts are not counted.
  exec_sql(t.path, triggers);
  t.store.save_state(s);
  SQLite::Database conn(t.path.string(), SQLITE_OPEN_READONLY);
  SQLite::Statement st(conn, "SELECT tbl FROM writes");
  std::vector<std::string> written;
  while (st.executeStep()) written.push_back(st.getColumn(0).getString());
  // Comparing the whole list checks the number too: one metadata row written once, and nothing in
  // the other eight tables.
  EXPECT_EQ(written, std::vector<std::string>{"metadata"});

  // Moving the last bot to the front rewrites exactly the bots whose index changed.
  exec_sql(t.path, "DELETE FROM writes");
  // Seen in reverse the bots are c, b, a. Rotating that by one gives b, a, c, which read forwards
  // is c, a, b. All three indexes change: c from 2 to 0, a from 0 to 1, b from 1 to 2.
  std::rotate(s.bots.rbegin(), s.bots.rbegin() + 1, s.bots.rend());
  t.store.save_state(s);
  // Three also means one write for each moved bot. Deleting and inserting each row again would
  // count six.
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM writes WHERE tbl = 'bots'"), 3);
  EXPECT_EQ(t.store.load_state().bots, s.bots);
}

namespace {

// Every row of every table, each table's rows sorted.
std::map<std::string, std::vector<std::string>> every_row(const std::filesystem::path& path) {
  SQLite::Database conn(path.string(), SQLITE_OPEN_READONLY);
  std::vector<std::string> tables;
  {
    SQLite::Statement st(conn, "SELECT name FROM sqlite_master WHERE type = 'table'");
    while (st.executeStep()) tables.push_back(st.getColumn(0).getString());
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& table : tables) {
    SQLite::Statement st(conn, "SELECT * FROM " + table);
    // Taking the reference creates the entry even when the table has no rows, so an empty table
    // still takes part in the comparison.
    auto& rows = out[table];
    while (st.executeStep()) {
      std::string row;
      for (int i = 0; i < st.getColumnCount(); ++i) {
        const auto col = st.getColumn(i);
        // The quotes keep a missing value apart from text: SQL NULL becomes NULL| while the string
        // NULL becomes 'NULL'|.
        row += col.isNull() ? std::string("NULL") : "'" + col.getString() + "'";
        row += "|";
      }
      rows.push_back(std::move(row));
    }
    // SELECT without ORDER BY promises no order, and two stores may reach the same rows by
    // different writes. Sorting makes only the contents count.
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

}  // namespace

// A lone queued item is written with only its part of the state: every
// table then holds what the whole state would have left, from a store that
// held another state before, with every field changed.
TEST(LocalStoreState, ALoneItemWritesTheSameFromItsPartOfTheStateAsFromTheWhole) {
  const State before = sample_state();
  State next = before;
  next.devices.front().name = "Desk";
  model::Device other;
  other.id = "dev-2";
  other.name = "Phone";
  next.devices.push_back(other);
  // Removing the first bot also shifts the others, bot-b from 1 to 0 and bot-c from 2 to 1, so
  // both a deletion and index changes must reach the table.
  next.bots.erase(next.bots.begin());
  // One assignment covers three cases: chat-2 disappears, chat-3 is new, and chat-1 stays but
  // moves to index 1 with a changed unread count.
  next.chats = {chat("chat-3"), chat("chat-1")};
  next.chats.back().unread_count = 4;
  next.routines.clear();
  next.auto_review.is_enabled = true;
  next.last_seq = 78;
  next.machine_blob_hash = "other";
  next.credentials_uploaded = false;
  next.group_deletes = {"g2"};
  next.blob_deletes.clear();
  next.applied_blobs = {"a2", "a3"};
  next.device_seen = {{"dev-3", 1700000200}};
  const OutboxItem item{"blob-1", "chat", {1, 2}, std::nullopt, OutboxSlot{"up-m1", false}, "group-1"};

  Store whole, part;
  // Both stores start from the same rows. Otherwise a stale row that the partial write failed to
  // remove could not be told from one that was never there.
  for (Store* t : {&whole, &part}) t->store.save_state(before);
  whole.store.queue_outbox_with_state(item, next);
  // outbox_item_state picks the part of the State that a lone item needs. If it leaves out a field
  // that the write depends on, the two files differ below.
  part.store.queue_outbox_with_state(item, tavrin::app::outbox_item_state(next));
  EXPECT_EQ(every_row(part.path), every_row(whole.path));
}

TEST(LocalStoreState, FailureMidSaveLeavesNoPartialWrite) {
  Store t;
  State s = sample_state();
  t.store.save_state(s);
  // RAISE(ABORT) undoes only the statement that fired it. Rows already written in the same
  // transaction stay until that is rolled back, so the old state survives only if the save undoes
  // the whole of it.
  exec_sql(t.path,
           "CREATE TRIGGER refuse BEFORE INSERT ON routines BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  State next = s;
  // Sequence number, bots and chats change along with the refused routine, so a partial write of
  // any of them would show in the reload.
  next.last_seq = 99;
  next.bots.push_back(bot_with_id("bot-d"));
  next.chats.erase(next.chats.begin());
  model::Routine r2;
  r2.id = "rt-2";
  next.routines.push_back(r2);
  EXPECT_THROW(t.store.save_state(next), std::exception);
  expect_same_persisted(t.store.load_state(), s);
  // The store goes on after the failure.
  exec_sql(t.path, "DROP TRIGGER refuse");
  // Saves the very State that was refused. If the store took it as already written, some of these
  // changes would be skipped and the comparison would fail.
  t.store.save_state(next);
  expect_same_persisted(t.store.load_state(), next);
}

TEST(LocalStoreState, UndecodableRowsFailTheLoadNamingTheirTable) {
  struct Case {
    std::string sql;
    std::string context;
  };
  // The bots row is not JSON at all. The others are valid JSON of the wrong shape, such as an
  // object where a list of turns belongs, so both parsing and field decoding must report their
  // table.
  const std::vector<Case> cases = {
      {"INSERT INTO bots VALUES ('bot-x', 0, '{not json')", "decoding bots row"},
      {"INSERT INTO devices VALUES ('d', 0, '{\"id\":\"d\"}')", "decoding devices row"},
      {"INSERT INTO metadata VALUES (1, '[1]', 0, NULL, 0)", "decoding Auto-review state"},
      {"INSERT INTO device_turns VALUES ('d', '{}')", "decoding a Device's turns"},
  };
  for (const auto& c : cases) {
    Store t;
    t.store.save_state(sample_state());
    // The save has already left a metadata row, so that case deletes it first and the malformed
    // row becomes the only one to load.
    exec_sql(t.path, c.sql.find("metadata") != std::string::npos ? "DELETE FROM metadata; " + c.sql : c.sql);
    try {
      (void)t.store.load_state();
      // ADD_FAILURE records the failure and carries on, so the remaining cases still run. FAIL
      // would return from the test here.
      ADD_FAILURE() << "loaded despite " << c.sql;
    } catch (const StoreError& e) {
      EXPECT_EQ(e.context(), c.context);
    }
  }
}

TEST(LocalStoreState, DeletingChatsAndRetainingChats) {
  Store t;
  State s = sample_state();
  t.store.save_state(s);
  for (const char* c : {"chat-1", "chat-2"}) {
    auto m = model::Message::create(c, model::Author::you(), model::Body::text("hi"));
    t.store.upsert(m);
    t.store.set_history_before(c, 10);
    // The last field, the group, is what ties a blob to its chat. It holds relay_name of the chat
    // id, not the id itself.
    t.store.queue_outbox_with_state(
        OutboxItem{std::string("blob-") + c, "chat", {1}, std::nullopt, std::nullopt, model::relay_name(c)}, s);
  }
  t.store.queue_outbox_with_state(OutboxItem{"blob-roster", "roster", {2}, std::nullopt, OutboxSlot{"roster"}, std::nullopt}, s);

  s.chats = {chat("chat-2")};
  // Of the three queued blobs only chat-1's goes. Unlike retain_chats below, this call also
  // forgets the chat's history place.
  t.store.save_state_deleting_chats(s, {"chat-1"});
  EXPECT_TRUE(t.store.all("chat-1").empty());
  EXPECT_FALSE(t.store.history_before("chat-1").has_value());
  EXPECT_EQ(t.count("outbox"), 2);  // chat-2's blob and the roster blob stay
  EXPECT_EQ(t.store.all("chat-2").size(), 1u);

  // retain_chats drops messages and blobs of chats no longer listed, not their history place.
  t.store.retain_chats({});
  EXPECT_TRUE(t.store.all("chat-2").empty());
  EXPECT_EQ(t.store.history_before("chat-2"), 10);
  EXPECT_EQ(t.count("outbox"), 1);
  EXPECT_EQ(t.store.first_outbox()->id, "blob-roster");
}

// The store finds the chats it holds rows of one at a time, from the
// smallest id up: ids that sort next to each other, are prefixes of each
// other, are empty or hold bytes past ASCII must each be told apart, and
// a blob without a group is never a chat's.
TEST(LocalStoreState, RetainChatsKeepsExactlyTheListedChats) {
  struct Case {
    std::vector<std::string> stored;
    std::vector<std::string> kept;
  };
  // The first two cases keep opposite halves of the same six ids, alternating in sorted order, so
  // each id is once kept between dropped neighbours and once dropped between kept ones. The last
  // case lists a chat that has no rows, which must do no harm.
  const std::vector<Case> cases = {
      {{"", "a", "a-", "a-b", "ab", "b"}, {"", "a-", "ab"}},
      {{"", "a", "a-", "a-b", "ab", "b"}, {"a", "a-b", "b"}},
      {{"chat-1", "chat-10", "chat-2", "chat-9"}, {"chat-10", "chat-9"}},
      {{"\xc3\xa9t\xc3\xa9", "ete", "\xe2\x80\x8b", "z"}, {"\xc3\xa9t\xc3\xa9", "z"}},
      {{"only"}, {"only"}},
      {{"only"}, {}},
      {{"x", "y"}, {"x", "y", "listed-without-rows"}},
  };
  for (const auto& c : cases) {
    Store t;
    State s;
    for (const auto& id : c.stored) s.chats.push_back(chat(id));
    t.store.save_state(s);
    for (const auto& id : c.stored) {
      // Several messages for each chat make sure that moving on to the next chat skips all rows of
      // the current one.
      for (int i = 0; i < 3; ++i) t.store.upsert(model::Message::create(id, model::Author::you(), model::Body::text("hi")));
      t.store.queue_outbox_with_state(
          OutboxItem{"blob-" + id, "chat", {1}, std::nullopt, std::nullopt, model::relay_name(id)}, s);
    }
    t.store.queue_outbox_with_state(OutboxItem{"blob-roster", "roster", {2}, std::nullopt, OutboxSlot{"roster"}, std::nullopt}, s);

    t.store.retain_chats(c.kept);
    const auto kept = [&](const std::string& id) { return std::count(c.kept.begin(), c.kept.end(), id) > 0; };
    for (const auto& id : c.stored) {
      EXPECT_EQ(t.store.all(id).size(), kept(id) ? 3u : 0u) << "chat '" << id << "'";
      EXPECT_EQ(t.store.outbox_holds("blob-" + id), kept(id)) << "chat '" << id << "'";
    }
    EXPECT_TRUE(t.store.outbox_holds("blob-roster"));
    // Counted over the stored ids, because kept may list chats without rows. In the first case 3
    // of 6 chats stay, leaving 9 of 18 messages and 4 of 7 blobs, the roster's included.
    const auto kept_stored = std::count_if(c.stored.begin(), c.stored.end(), kept);
    EXPECT_EQ(t.count("messages"), 3 * kept_stored);
    EXPECT_EQ(t.count("outbox"), kept_stored + 1);
  }
}

// The chats start-up finds messages of are those of every row, whichever
// way it was written: saved, fetched as older history, written by another
// program on the file, or moved to another chat.
TEST(LocalStoreState, RetainChatsFindsTheChatsOfMessagesHoweverTheyWereWritten) {
  Store t;
  State s;
  s.chats = {chat("a"), chat("gone")};
  t.store.save_state(s);
  const auto kept = model::Message::create("a", model::Author::you(), model::Body::text("kept"));
  const auto moved = model::Message::create("a", model::Author::you(), model::Body::text("moved"));
  t.store.upsert(kept);
  t.store.upsert(moved);
  t.store.upsert(model::Message::create("gone", model::Author::you(), model::Body::text("saved")));
  t.store.insert_older({model::Message::create("older", model::Author::you(), model::Body::text("fetched"))});
  // These statements go past the store's methods, so message_chats has to be kept up to date
  // inside the database. The update moves a message out of "a", a chat that is kept, into one that
  // is not.
  exec_sql(t.path,
           "INSERT INTO messages VALUES ('raw', 'written-apart', 1, 1.0, 1.0, 'you', NULL, 'text', 1, 1, '{}');"
           "UPDATE messages SET chat_id = 'moved-to' WHERE id = '" + moved.id + "';");
  // Removing a chat the usual way takes it off the list with its rows.
  s.chats = {chat("a")};
  t.store.save_state_deleting_chats(s, {"gone"});
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM message_chats WHERE chat_id = 'gone'"), 0);

  t.store.retain_chats({"a"});
  EXPECT_EQ(t.count("messages"), 1);
  EXPECT_EQ(t.store.all("a").size(), 1u);
  // Checking the id matters: "a" was given two messages, and the one that remains must be the one
  // that was not moved away.
  EXPECT_EQ(t.store.all("a").at(0).id, kept.id);
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM message_chats"), 1);
}
