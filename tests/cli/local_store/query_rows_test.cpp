/*
 * Checks the read queries over stored messages: counts for a bot, the latest user row, lists
 * bounded by time, the walk back to a request, the command cards and the search scan. Each test
 * fills a fresh Rows fixture with rows built by msg, then runs the query functions on its
 * connection t.conn. The expectations tell rows apart by their JSON text, which equals the id
 * unless a test sets it. One test also counts SQLite's steps, since a right answer alone would not
 * reveal a scan of unrelated rows.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "cli/local_store/query_rows.hpp"
#include "cli/local_store/search_prefilter.hpp"
#include "store_test_util.hpp"

using namespace tavrin::local_store;
using namespace tavrin_test;

namespace {

// Any author other than "you" or "system" is taken as a bot id: "bot-a" gives author_kind "bot"
// and author_bot_id "bot-a". The body argument is the kind of body, not its text.
MessageColumns msg(const std::string& id, const std::string& author, const std::string& body, double at,
                   bool complete = true) {
  auto r = Rows::row("c", id, at);
  r.author_kind = author == "you" || author == "system" ? author : "bot";
  if (r.author_kind == "bot") r.author_bot_id = author;
  r.body_kind = body;
  r.is_complete = complete;
  return r;
}

}  // namespace

TEST(LocalStoreQueryRows, CountsSinceAndHeard) {
  Rows t;
  t.older({msg("old", "you", "text", 1)});  // position 0: history from the relay
  t.upsert(msg("u1", "you", "text", 2));
  t.upsert(msg("b1", "bot-a", "text", 3));
  t.upsert(msg("h1", "bot-b", "handoff", 4));
  t.upsert(msg("tool", "bot-b", "tool", 5));
  t.upsert(msg("s1", "system", "text", 6));
  t.upsert(msg("u2", "you", "text", 7, /*complete=*/false));

  // Left out for bot-a are its own b1, the tool row and the incomplete u2. The history row at
  // position 0 does count here.
  EXPECT_EQ(heard_count_rows(t.conn, "c", "bot-a"), 4);  // old, u1, h1, s1
  EXPECT_EQ(heard_count_rows(t.conn, "c", "bot-b"), 4);  // old, u1, b1, s1
  EXPECT_EQ(new_count_since_bot_spoke_rows(t.conn, "c", "bot-a"), 2);  // h1, s1
  // Never spoke: positions above 0 only, so the inserted history is not counted.
  EXPECT_EQ(new_count_since_bot_spoke_rows(t.conn, "c", "bot-z"), 4);
  EXPECT_EQ(last_bot_text_json(t.conn, "c", "bot-a"), "b1");
  // bot-b has only a handoff and a tool row, and neither is a text.
  EXPECT_FALSE(last_bot_text_json(t.conn, "c", "bot-b"));
}

TEST(LocalStoreQueryRows, LatestUserRowsAndTimes) {
  Rows t;
  EXPECT_FALSE(last_user_at_rows(t.conn));
  t.upsert(msg("u1", "you", "text", 1700000000.9));
  auto blank = msg("u2", "you", "text", 1700000001);
  blank.text_nonempty = false;
  t.upsert(blank);
  t.upsert(msg("b1", "bot-a", "text", 1700000002));
  // u2 sets the time although its text is marked blank; the later b1 does not, being from a bot.
  EXPECT_EQ(last_user_at_rows(t.conn), 1700000001);
  EXPECT_EQ(last_user_text_json(t.conn, "c", "u1"), "u1");
  EXPECT_FALSE(last_user_text_json(t.conn, "c", "b1"));
  EXPECT_FALSE(last_user_text_json(t.conn, "c", "nope"));

  // The bound is in milliseconds while rows hold seconds: 1700000001000 is exactly the time of u2,
  // so the bound is inclusive, and b1, one second later, is out.
  EXPECT_EQ(last_at_or_before_id(t.conn, "c", 1700000001000), "u2");
  EXPECT_FALSE(last_at_or_before_id(t.conn, "c", 1000));
  // The lower and the upper bound are in seconds and both inclusive: u2 sits on the limit and
  // appears in both lists.
  EXPECT_EQ(text_messages_json(t.conn, "c", 1700000001, std::nullopt), (std::vector<std::string>{"u2", "b1"}));
  EXPECT_EQ(text_messages_json(t.conn, "c", std::nullopt, 1700000001), (std::vector<std::string>{"u1", "u2"}));
}

TEST(LocalStoreQueryRows, RequestAtStopsAtTheFirstAcceptedRow) {
  Rows t;
  t.upsert(msg("u1", "you", "text", 1));
  t.upsert(msg("n1", "system", "notice", 2));
  t.upsert(msg("b1", "bot-a", "text", 3));
  std::vector<std::string> offered;
  auto accept_user = [&](const std::string& json) {
    offered.push_back(json);
    return json == "u1";
  };
  // The walk starts just before b1 and goes back, so n1 is offered and refused, then u1 is
  // accepted and ends it.
  EXPECT_EQ(request_at_json(t.conn, "c", "b1", accept_user), "u1");
  EXPECT_EQ(offered, (std::vector<std::string>{"n1", "u1"}));
  EXPECT_FALSE(request_at_json(t.conn, "c", "nope", accept_user));
}

namespace {

// The steps of the store's engine one call takes on the connection.
template <class F>
long engine_steps(SQLite::Database& conn, F&& f) {
  long steps = 0;
  // A period of 1 calls the handler for each virtual machine instruction. Returning 0 lets the
  // statement go on; any other value would interrupt it.
  sqlite3_progress_handler(
      conn.getHandle(), 1,
      [](void* n) {
        ++*static_cast<long*>(n);
        return 0;
      },
      &steps);
  f();
  // The handler holds a pointer to the local steps, so it must be off the connection before this
  // function returns.
  sqlite3_progress_handler(conn.getHandle(), 0, nullptr, nullptr);
  return steps;
}

}  // namespace

// Start-up reads the command cards among the messages; the other messages,
// however many, cost it nothing (a tool message without a run, a text that
// quotes one, a card of another kind of body included).
TEST(LocalStoreQueryRows, CommandRowsReadTheCardsAloneWhateverElseIsStored) {
  Rows t;
  std::vector<std::string> cards;
  for (int i = 0; i < 3; ++i) {
    auto card = msg("card-" + std::to_string(i), "bot-a", "tool", i);
    card.json = R"({"id":")" + card.id + R"(","body":{"kind":"tool","run":{"command":"ls"}}})";
    t.upsert(card);
    cards.push_back(card.json);
  }
  const auto steps_for = [&] {
    std::vector<std::string> rows;
    const long steps = engine_steps(t.conn, [&] { rows = command_rows_json(t.conn); });
    EXPECT_EQ(rows, cards);
    return steps;
  };
  (void)command_rows_json(t.conn);  // the first statement reads the schema
  const long few = steps_for();
  tavrin::local_store::Tx tx(t.conn);
  for (int i = 0; i < 2000; ++i) {
    auto other = msg("other-" + std::to_string(i), "bot-a", i % 3 == 0 ? "tool" : "text", 10 + i);
    if (i % 3 == 0) other.json = R"({"body":{"kind":"tool","run":null}})";
    if (i % 3 == 1) other.json = R"({"body":{"kind":"text","text":"\"run\":{"}})";
    if (i % 3 == 2) other.json = R"({"body":{"kind":"text","run":{"command":"ls"}}})";
    tavrin::local_store::upsert_message_row(t.inner, other, [](const std::string&) {});
  }
  tx.commit();
  // An equal count, not merely a close one, means that the 2000 added rows do not cost even one
  // more instruction.
  EXPECT_EQ(steps_for(), few);
}

TEST(LocalStoreQueryRows, CommandRowsAndSearchScanOrder) {
  Rows t;
  auto card = msg("t1", "bot-a", "tool", 1);
  card.json = R"({"body":{"kind":"tool","run":{"command":"ls"}}})";
  t.upsert(card);
  auto plain = msg("t2", "bot-a", "tool", 2);
  plain.json = R"({"body":{"kind":"tool","run":null}})";
  t.upsert(plain);
  EXPECT_EQ(command_rows_json(t.conn), std::vector<std::string>{card.json});

  t.upsert(msg("a", "you", "text", 5));
  t.upsert(msg("b", "you", "notice", 5));
  t.upsert(msg("c", "you", "permission", 9));
  std::vector<std::string> seen;
  register_search_prefilter(t.conn);
  scan_searchable(t.conn, "", [&](const std::string& json) {
    seen.push_back(json);
    return seen.size() < 2;
  });
  // Newest first: c at 9, then b before a, which share time 5 but b was stored later. The callback
  // returned false at the second row, so a is not reached.
  EXPECT_EQ(seen, (std::vector<std::string>{"c", "b"}));
}
