/*
 * Tests the SQL layer for message rows, where a message is a set of columns plus its JSON text.
 * Two orders run through the tests: position, fixed when a row enters a chat and used for paging,
 * and sort_at, which can change later and sets the order of the context. Upserts append at the end
 * of a chat, and older history goes in before its first row. Most checks read back the JSON, which
 * the Rows helper builds from the id and an optional suffix.
 */
#include <gtest/gtest.h>

#include "cli/local_store/local_store.hpp"
#include "cli/local_store/connection.hpp"
#include "cli/local_store/message_rows.hpp"
#include "store_test_util.hpp"

using namespace tavrin::local_store;
using namespace tavrin_test;

namespace {

using Texts = std::vector<std::string>;

}  // namespace

TEST(LocalStoreMessageRows, UpsertPositions) {
  Rows t;
  EXPECT_TRUE(t.upsert(Rows::row("c", "m1", 1)).changed);
  EXPECT_TRUE(t.upsert(Rows::row("c", "m2", 2)).changed);
  // Positions start at 1 and count up in the order of the upserts.
  EXPECT_EQ(t.position("m1"), 1);
  EXPECT_EQ(t.position("m2"), 2);

  // Same JSON again: nothing written, the stored version returned.
  const int before = t.conn.getTotalChanges();
  auto same = t.upsert(Rows::row("c", "m1", 1));
  EXPECT_FALSE(same.changed);
  EXPECT_EQ(same.previous_json, "m1");
  EXPECT_EQ(t.conn.getTotalChanges(), before);

  // A changed version keeps its place.
  auto changed = t.upsert(Rows::row("c", "m1", 1, "v2"));
  EXPECT_TRUE(changed.changed);
  EXPECT_EQ(changed.previous_json, "m1");
  EXPECT_EQ(t.position("m1"), 1);

  // Moving to another chat takes that chat's next position.
  t.upsert(Rows::row("d", "d1", 1));
  auto moved = t.upsert(Rows::row("d", "m2", 2, "moved"));
  EXPECT_EQ(moved.previous_json, "m2");
  EXPECT_EQ(t.position("m2"), 2);
  EXPECT_EQ(all_json(t.conn, "c"), Texts{"m1v2"});
}

// A new version of a stored row, changing one thing at a time: the row
// then holds every column of the new version, at its old place in its chat
// (or the next place of another chat), and the indexes agree with it.
TEST(LocalStoreMessageRows, ANewVersionStoresEveryChangedColumn) {
  using Row = MessageColumns;
  struct Case {
    const char* name;
    // Edits a copy of the stored row. Each change also alters the JSON, so the new version differs
    // from the stored text as well as in its columns.
    void (*change)(Row&);
    // The place expected afterwards: 1 while the row stays in chat c, and 2 after moving to d,
    // where d1 holds 1.
    std::int64_t position;
  };
  const Case cases[] = {
      {"body only", [](Row& r) { r.json += "-more"; r.is_complete = false; r.text_nonempty = false; r.body_kind = "tool"; }, 1},
      {"sort time", [](Row& r) { r.sort_at = 3; r.json += "-promoted"; }, 1},
      {"creation time", [](Row& r) { r.created_at = 7; r.json += "-done"; }, 1},
      {"author kind", [](Row& r) { r.author_kind = "system"; r.json += "-system"; }, 1},
      {"author bot", [](Row& r) { r.author_kind = "bot"; r.author_bot_id = "b"; r.json += "-bot"; }, 1},
      {"bot to no bot", [](Row& r) { r.author_bot_id.reset(); r.json += "-nobot"; }, 1},
      {"chat", [](Row& r) { r.chat_id = "d"; r.json += "-moved"; }, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rows t;
    // Each chat gets a neighbour for m1, so an order can be checked both in place and after the
    // move: d1 with time 0 in d, and m2 with time 2 in c.
    t.upsert(Rows::row("d", "d1", 0));
    auto first = Rows::row("c", "m1", 1);
    first.author_kind = "bot";
    first.author_bot_id = "a";
    t.upsert(first);
    t.upsert(Rows::row("c", "m2", 2));
    Row next = first;
    c.change(next);
    const auto written = t.upsert(next);
    EXPECT_TRUE(written.changed);
    EXPECT_EQ(written.previous_json, first.json);

    // Reads the columns straight from the table, so a column left out of the update shows its old
    // value here.
    SQLite::Statement st(t.conn,
                         "SELECT chat_id, position, sort_at, created_at, author_kind, author_bot_id, body_kind, "
                         "is_complete, text_nonempty, message_json FROM messages WHERE id = 'm1'");
    ASSERT_TRUE(st.executeStep());
    EXPECT_EQ(column_text(st, 0), next.chat_id);
    EXPECT_EQ(column_int(st, 1), c.position);
    EXPECT_EQ(column_real(st, 2), next.sort_at);
    EXPECT_EQ(column_real(st, 3), next.created_at);
    EXPECT_EQ(column_text(st, 4), next.author_kind);
    EXPECT_EQ(column_optional_text(st, 5), next.author_bot_id);
    EXPECT_EQ(column_text(st, 6), next.body_kind);
    EXPECT_EQ(column_int(st, 7), next.is_complete ? 1 : 0);
    EXPECT_EQ(column_int(st, 8), next.text_nonempty ? 1 : 0);
    EXPECT_EQ(column_text(st, 9), next.json);

    // Read through the chat's indexes: its conversation order and its pages.
    const std::string other = next.chat_id == "c" ? "m2" : "d1";
    // The neighbour's time is 2 in chat c and 0 in chat d. With sort_at 3, m1 comes after m2; with
    // its first time 1 it comes before m2, but after d1.
    const Texts in_order = next.sort_at < (next.chat_id == "c" ? 2.0 : 0.0) ? Texts{next.json, other}
                                                                           : Texts{other, next.json};
    EXPECT_EQ(context_json(t.conn, next.chat_id, std::nullopt, false, 10).first, in_order);
    // Paging ignores the times: the row promoted to sort_at 3 still comes first here, because its
    // position is still 1.
    const Texts by_place = c.position == 1 ? Texts{next.json, other} : Texts{other, next.json};
    EXPECT_EQ(page_json(t.conn, next.chat_id, std::nullopt, 10).first, by_place);
    // SQLite compares the table with its indexes here, which catches an index entry left behind by
    // a changed column.
    SQLite::Statement check(t.conn, "PRAGMA integrity_check");
    ASSERT_TRUE(check.executeStep());
    EXPECT_EQ(column_text(check, 0), "ok");
  }
}

TEST(LocalStoreMessageRows, UndecodableStoredRowAbortsTheUpsert) {
  Rows t;
  t.upsert(Rows::row("c", "m1", 1));
  // The transaction is committed although the upsert threw, so a write made before the failure
  // would be kept and would show up in the check below.
  Tx tx(t.conn);
  EXPECT_THROW(upsert_message_row(t.inner, Rows::row("c", "m1", 1, "new"),
                                  [](const std::string&) { throw StoreError("decoding stored message", "bad"); }),
               StoreError);
  tx.commit();
  EXPECT_EQ(all_json(t.conn, "c"), Texts{"m1"});
}

TEST(LocalStoreMessageRows, InsertOlderGoesBeforeEverything) {
  Rows t;
  // In an empty chat the first older row gets 0, one below the 1 that a first upsert would take.
  t.older({Rows::row("empty", "e1", 1)});
  EXPECT_EQ(t.position("e1"), 0);

  for (int i = 0; i < 5; ++i) t.upsert(Rows::row("c", "n" + std::to_string(i), 10 + i));
  // Moves places 1 to 5 to 101 to 105 and then to 5 to 9. Both shifts are wider than the range, so
  // within a statement no row lands on a place that another row still holds.
  t.conn.exec("UPDATE messages SET position = position + 100 WHERE chat_id = 'c'");
  t.conn.exec("UPDATE messages SET position = position - 96 WHERE chat_id = 'c'");  // smallest is 5
  // Given newest first, they land oldest at 2.
  t.older({Rows::row("c", "o3", 3), Rows::row("c", "o2", 2), Rows::row("c", "o1", 1)});
  EXPECT_EQ(t.position("o3"), 4);
  EXPECT_EQ(t.position("o2"), 3);
  EXPECT_EQ(t.position("o1"), 2);

  // An id already stored moves to the front and keeps its JSON.
  t.older({Rows::row("c", "n4", 99, "ignored")});
  EXPECT_EQ(t.position("n4"), 1);
  EXPECT_EQ(message_json(t.conn, "c", "n4"), "n4");
}

TEST(LocalStoreMessageRows, PagingAnchorsAndTheOlderFlag) {
  Rows t;
  for (int i = 1; i <= 3; ++i) t.upsert(Rows::row("c", "m" + std::to_string(i), i));
  // Three rows with a limit of 3 fill the page exactly, and the flag must still say that nothing
  // older exists.
  EXPECT_EQ(page_json(t.conn, "c", std::nullopt, 3), std::make_pair(Texts{"m1", "m2", "m3"}, false));
  t.upsert(Rows::row("c", "m4", 4));
  EXPECT_EQ(page_json(t.conn, "c", std::nullopt, 3), std::make_pair(Texts{"m2", "m3", "m4"}, true));
  // The anchor itself is left out: only m1 lies before m2.
  EXPECT_EQ(page_json(t.conn, "c", std::string("m2"), 3), std::make_pair(Texts{"m1"}, false));
  // An anchor that is not stored gives the newest page.
  EXPECT_EQ(page_json(t.conn, "c", std::string("nope"), 2), std::make_pair(Texts{"m3", "m4"}, true));
  // One more than this limit would wrap to 0, so a query that looks one row ahead must still
  // return all four rows.
  EXPECT_EQ(page_json(t.conn, "c", std::nullopt, UINT64_MAX).first.size(), 4u);

  EXPECT_EQ(after_json(t.conn, "c", "m2"), (Texts{"m3", "m4"}));
  // Unlike the page read, an unknown anchor gives nothing here instead of falling back to the
  // newest rows.
  EXPECT_TRUE(after_json(t.conn, "c", "nope").empty());
  EXPECT_TRUE(remove_message_row(t.conn, "c", "m4"));
  // The chat must match too: m3 exists, but not in this chat, so nothing is removed.
  EXPECT_FALSE(remove_message_row(t.conn, "other", "m3"));
  EXPECT_FALSE(remove_message_row(t.conn, "c", "m4"));
}

TEST(LocalStoreMessageRows, ContextUsesConversationOrder) {
  Rows t;
  t.upsert(Rows::row("c", "a", 10));
  auto steer = Rows::row("c", "s", 11);
  t.upsert(steer);
  t.upsert(Rows::row("c", "b", 12));
  // Promoting the steering message moves it in the context, not in paging.
  steer.sort_at = 13;
  steer.json = "s-promoted";
  t.upsert(steer);
  EXPECT_EQ(all_json(t.conn, "c"), (Texts{"a", "s-promoted", "b"}));

  struct Case {
    std::optional<std::string> anchor;
    bool bounded;
    std::uint64_t limit;
    Texts texts;
    // Tells whether the anchor was found. An empty result with true means that nothing follows it,
    // as for s.
    bool used;
  };
  // A found anchor overrides the limit: after a, two rows come back although the limit is 1.
  // Without a usable anchor the limit counts only when bounded is set, and it then keeps the
  // newest rows.
  const std::vector<Case> cases = {
      {std::nullopt, false, 1, {"a", "b", "s-promoted"}, false},
      {std::nullopt, true, 2, {"b", "s-promoted"}, false},
      {std::string("a"), true, 1, {"b", "s-promoted"}, true},
      {std::string("s"), true, 1, {}, true},  // the last message in conversation order
      {std::string("gone"), true, 1, {"s-promoted"}, false},
      {std::string("gone"), false, 1, {"a", "b", "s-promoted"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_json(t.conn, "c", c.anchor, c.bounded, c.limit), std::make_pair(c.texts, c.used))
        << c.anchor.value_or("-") << c.bounded;
  }
  // Counting follows the conversation order as well: only the promoted s comes after b. A missing
  // or unknown anchor counts the whole chat.
  EXPECT_EQ(count_after_rows(t.conn, "c", std::string("a")), 2);
  EXPECT_EQ(count_after_rows(t.conn, "c", std::string("b")), 1);
  EXPECT_EQ(count_after_rows(t.conn, "c", std::string("gone")), 3);
  EXPECT_EQ(count_after_rows(t.conn, "c", std::nullopt), 3);
}
