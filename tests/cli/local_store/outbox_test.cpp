#include <gtest/gtest.h>

#include <algorithm>

#include "cli/local_store/local_store.hpp"
#include "store_test_util.hpp"

using tavrin::app::OutboxItem;
using tavrin::app::OutboxSlot;
using tavrin::app::State;
using tavrin::local_store::LocalStore;
using namespace tavrin_test;

namespace {

struct Outbox {
  TempDir dir;
  std::filesystem::path path = dir / "tavrin.sqlite3";
  LocalStore store = LocalStore::open(path);
  State state;

  void queue(const std::string& id, std::optional<std::string> slot = std::nullopt,
             std::optional<std::string> group = std::nullopt) {
    std::optional<OutboxSlot> s;
    if (slot) s = OutboxSlot{*slot, false};
    store.queue_outbox_with_state(OutboxItem{id, "kind", {std::uint8_t(id.size())}, std::nullopt, s, group}, state);
  }
  std::vector<std::pair<std::int64_t, std::string>> rows() {
    SQLite::Database conn(path.string(), SQLITE_OPEN_READONLY);
    SQLite::Statement st(conn, "SELECT position, id FROM outbox ORDER BY position");
    std::vector<std::pair<std::int64_t, std::string>> out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getInt64(), st.getColumn(1).getString());
    return out;
  }
  using Rows = std::vector<std::pair<std::int64_t, std::string>>;
};

}  // namespace

TEST(LocalStoreOutbox, SlotItemReplacesTheQueuedOneInPlace) {
  Outbox t;
  t.queue("a1", "A");
  t.queue("plain");
  t.queue("a2", "A");
  EXPECT_EQ(t.rows(), (Outbox::Rows{{1, "a2"}, {2, "plain"}}));
  EXPECT_EQ(t.store.first_outbox()->id, "a2");
  t.queue("b1", "B");  // a slot not yet queued goes last
  EXPECT_EQ(t.rows().back(), (std::pair<std::int64_t, std::string>{3, "b1"}));

  // The drain read a2, then the slot was overwritten before removal:
  t.queue("a3", "A");
  t.store.remove_outbox_with_state("a2", t.state);  // deletes nothing
  EXPECT_EQ(t.store.first_outbox()->id, "a3");
  t.store.remove_outbox_with_state("a3", t.state);
  EXPECT_EQ(t.store.first_outbox()->id, "plain");
}

TEST(LocalStoreOutbox, QueueWritesStateRowsAndAppliedIdAtomically) {
  Outbox t;
  t.state.last_seq = 5;
  tavrin::model::Device d;
  d.id = "dev-1";
  t.state.devices = {d};
  t.queue("blob-1");
  EXPECT_EQ(query_int(t.path, "SELECT last_seq FROM metadata"), 5);
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM devices"), 1);
  EXPECT_EQ(t.store.load_state().applied_blobs, std::vector<std::string>{"blob-1"});

  // A duplicate id fails the whole transaction: no state row, no applied id.
  t.state.last_seq = 6;
  EXPECT_THROW(t.queue("blob-1"), std::exception);
  EXPECT_EQ(query_int(t.path, "SELECT last_seq FROM metadata"), 5);
  EXPECT_EQ(t.rows().size(), 1u);

  // Removing writes the metadata row in the same transaction.
  t.store.remove_outbox_with_state("blob-1", t.state);
  EXPECT_EQ(query_int(t.path, "SELECT last_seq FROM metadata"), 6);
  EXPECT_FALSE(t.store.first_outbox());
}

TEST(LocalStoreOutbox, AppliedBlobsKeepTheNewest2000) {
  Outbox t;
  for (int i = 0; i < 2001; ++i) t.queue("blob-" + std::to_string(i));
  auto applied = t.store.load_state().applied_blobs;
  ASSERT_EQ(applied.size(), 2000u);
  EXPECT_EQ(applied.front(), "blob-1");
  EXPECT_EQ(applied.back(), "blob-2000");

  // An id already listed becomes the newest without a new row.
  t.store.remove_outbox_with_state("blob-5", t.state);
  t.queue("blob-5");
  applied = t.store.load_state().applied_blobs;
  EXPECT_EQ(applied.size(), 2000u);
  EXPECT_EQ(applied.back(), "blob-5");
  EXPECT_EQ(applied.front(), "blob-1");
}

// Lists another writer left behind: longer than the 2000 kept, or with
// positions shared at the cut; and an id queued again, which only moves to
// the newest end. The oldest kept position is the 2000th from the newest
// end; every row below it goes, every row at or above it stays.
TEST(LocalStoreOutbox, AppliedBlobsTrimCutsBelowThe2000thNewestPosition) {
  struct Case {
    const char* name;
    int rows;
    int share;         // rows in a run sharing one position
    int queued_again;  // the old row queued again, or -1 for a new id
  };
  for (const Case c : {Case{"one over, distinct", 2000, 1, -1}, Case{"many over, distinct", 2010, 1, -1},
                       Case{"one over, pairs", 2000, 2, -1}, Case{"many over, triples", 2013, 3, -1},
                       Case{"fewer than kept, pairs", 1500, 2, -1}, Case{"full, oldest again", 2000, 1, 0},
                       Case{"full, newest again", 2000, 1, 1999}, Case{"over, one in the middle again", 2005, 1, 7}}) {
    SCOPED_TRACE(c.name);
    Outbox t;
    std::string sql = "BEGIN;";
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (int i = 0; i < c.rows; ++i) {
      const std::int64_t position = 1 + i / c.share;
      rows.emplace_back(position, "old-" + std::to_string(i));
      sql += "INSERT INTO applied_blobs (id, position) VALUES ('" + rows.back().second + "', " +
             std::to_string(position) + ");";
    }
    exec_sql(t.path, sql + "COMMIT;");
    const std::string queued = c.queued_again < 0 ? "new" : "old-" + std::to_string(c.queued_again);
    const std::int64_t newest = rows.back().first + 1;
    if (c.queued_again >= 0) rows.erase(rows.begin() + c.queued_again);
    rows.emplace_back(newest, queued);
    t.queue(queued);
    std::vector<std::int64_t> positions;
    for (const auto& r : rows) positions.push_back(r.first);
    std::sort(positions.rbegin(), positions.rend());
    const std::int64_t cut = positions.size() > 2000 ? positions[1999] : positions.back();
    const auto kept = std::count_if(positions.begin(), positions.end(), [&](std::int64_t p) { return p >= cut; });
    EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM applied_blobs"), kept);
    EXPECT_EQ(query_int(t.path, "SELECT MIN(position) FROM applied_blobs"), cut);
    EXPECT_EQ(query_int(t.path, "SELECT position FROM applied_blobs WHERE id = '" + queued + "'"), newest);
  }
}

TEST(LocalStoreOutbox, PositionsKeepRisingAcrossClearAndGroupsDrop) {
  Outbox t;
  t.queue("x", std::nullopt, "g1");
  t.queue("y", "slot", "g1");
  t.queue("z", std::nullopt, "g2");
  t.store.drop_outbox_group("g1");
  EXPECT_EQ(t.rows(), (Outbox::Rows{{3, "z"}}));
  t.store.clear();
  t.queue("after");
  EXPECT_EQ(t.rows(), (Outbox::Rows{{4, "after"}}));
}

// Queued items above a megabyte, whose bytes go into and out of their rows
// by incremental blob I/O: stored as the same blob a bound value gives, read
// back byte for byte, in queue order, on every way an item is queued.
namespace {

constexpr std::size_t kMiB = 1 << 20;

// Bytes that differ from position to position and from item to item.
std::vector<std::uint8_t> patterned(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 131 + seed) ^ (i >> 11));
  return out;
}

OutboxItem large_item(const std::string& id, std::size_t size, std::optional<std::string> slot = std::nullopt) {
  std::optional<OutboxSlot> s;
  if (slot) s = OutboxSlot{*slot, false};
  return OutboxItem{id, "file", patterned(size, static_cast<std::uint8_t>(id.size() * 17 + size)), std::nullopt, s,
                    std::string("group")};
}

// Each row's id, SQLite's type of its bytes and the bytes, as another
// connection reads them with plain SQL.
struct StoredRow {
  std::string id;
  std::string type;
  std::vector<std::uint8_t> bytes;
};
std::vector<StoredRow> stored_rows(const std::filesystem::path& path) {
  SQLite::Database conn(path.string(), SQLITE_OPEN_READONLY);
  SQLite::Statement st(conn, "SELECT id, typeof(ciphertext), ciphertext FROM outbox ORDER BY position");
  std::vector<StoredRow> out;
  while (st.executeStep()) {
    const auto* data = static_cast<const std::uint8_t*>(st.getColumn(2).getBlob());
    out.push_back({st.getColumn(0).getString(), st.getColumn(1).getString(),
                   std::vector<std::uint8_t>(data, data + st.getColumn(2).getBytes())});
  }
  return out;
}

}  // namespace

TEST(LocalStoreOutbox, LargeItemsOfEverySizeAreStoredAndReadBackByteForByte) {
  const struct {
    const char* name;
    std::function<void(LocalStore&, tavrin::app::State&)> queue;
    std::vector<OutboxItem> expected;  // in queue order
  } cases[] = {
      {"one by one, around the size that switches to blob I/O",
       [](LocalStore& s, tavrin::app::State& st) {
         for (const auto& item : {large_item("at", kMiB), large_item("over", kMiB + 1), large_item("big", 3 * kMiB),
                                  large_item("small", 5)})
           s.queue_outbox_with_state(item, st);
       },
       {large_item("at", kMiB), large_item("over", kMiB + 1), large_item("big", 3 * kMiB), large_item("small", 5)}},
      {"a slot overwritten by a large item and a large one by a small item",
       [](LocalStore& s, tavrin::app::State& st) {
         s.queue_outbox_with_state(large_item("s1", 5, "A"), st);
         s.queue_outbox_with_state(large_item("t1", 2 * kMiB, "B"), st);
         s.queue_outbox_with_state(large_item("s2", 2 * kMiB + 3, "A"), st);
         s.queue_outbox_with_state(large_item("t2", 7, "B"), st);
       },
       {large_item("s2", 2 * kMiB + 3, "A"), large_item("t2", 7, "B")}},
      {"several at once with the whole state",
       [](LocalStore& s, tavrin::app::State& st) {
         const auto a = large_item("a", 2 * kMiB);
         const auto b = large_item("b", 9);
         const auto c = large_item("c", kMiB + 100);
         s.queue_outbox_items_with_whole_state({&a, &b, &c}, st);
       },
       {large_item("a", 2 * kMiB), large_item("b", 9), large_item("c", kMiB + 100)}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "tavrin.sqlite3";
    {
      LocalStore store = LocalStore::open(path);
      tavrin::app::State state;
      c.queue(store, state);
      EXPECT_EQ(store.outbox_head(100, 100 * kMiB), c.expected) << c.name;
      // The first item comes alone when it is over the byte budget.
      EXPECT_EQ(store.outbox_head(100, 1), std::vector<OutboxItem>{c.expected.front()}) << c.name;
    }
    const auto rows = stored_rows(path);
    ASSERT_EQ(rows.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, c.expected[i].id) << c.name;
      EXPECT_EQ(rows[i].type, "blob") << c.name << " " << rows[i].id;
      EXPECT_TRUE(rows[i].bytes == c.expected[i].ciphertext) << c.name << " " << rows[i].id;
    }
  }
}

// A store opened afresh reads what an earlier one queued.
TEST(LocalStoreOutbox, AQueuedLargeItemOutlivesTheConnection) {
  TempDir dir;
  const auto path = dir / "tavrin.sqlite3";
  {
    LocalStore store = LocalStore::open(path);
    store.queue_outbox_with_state(large_item("kept", 3 * kMiB + 1), tavrin::app::State{});
  }
  LocalStore again = LocalStore::open(path);
  EXPECT_EQ(again.first_outbox(), std::optional<OutboxItem>(large_item("kept", 3 * kMiB + 1)));
}

TEST(LocalStoreOutbox, HeadIsTheOldestItemsWithinACountAndAByteBudget) {
  Outbox t;
  for (const auto& [id, size] : {std::pair{"a", 3}, {"b", 3}, {"c", 10}, {"d", 1}})
    t.store.queue_outbox_with_state(OutboxItem{id, "kind", std::vector<std::uint8_t>(size, 7), std::nullopt,
                                               std::nullopt, std::nullopt},
                                    t.state);
  const struct {
    std::size_t items;
    std::size_t bytes;
    std::vector<std::string> ids;
  } cases[] = {
      {10, 100, {"a", "b", "c", "d"}},
      {2, 100, {"a", "b"}},
      {10, 6, {"a", "b"}},  // c would pass the budget; d behind it waits too
      {10, 0, {"a"}},       // the first item comes whatever its size
      {0, 100, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& item : t.store.outbox_head(c.items, c.bytes)) {
      EXPECT_EQ(item.ciphertext.size(), item.id == "c" ? 10u : item.id == "d" ? 1u : 3u);
      ids.push_back(item.id);
    }
    EXPECT_EQ(ids, c.ids) << c.items << " items, " << c.bytes << " bytes";
  }
}

TEST(LocalStoreOutbox, RemovingABatchTakesOnlyTheIdsStillQueued) {
  Outbox t;
  for (const char* id : {"a", "b", "c", "d"}) t.queue(id);
  t.queue("s1", "S");
  ASSERT_EQ(t.store.outbox_head(10, 100).back().id, "s1");
  // The slot is overwritten after the drain read it: s1 is gone, s2 sits
  // in its place and must stay queued.
  t.queue("s2", "S");
  EXPECT_FALSE(t.store.outbox_holds("s1"));
  EXPECT_TRUE(t.store.outbox_holds("s2"));
  t.state.last_seq = 9;
  t.store.remove_outbox_items_with_state({"a", "c", "s1"}, t.state);
  EXPECT_EQ(t.rows(), (Outbox::Rows{{2, "b"}, {4, "d"}, {5, "s2"}}));
  EXPECT_EQ(query_int(t.path, "SELECT last_seq FROM metadata"), 9);
}
