/*
 * Tests LocalStore with whole message objects: writing, paging, context, search and the bulk read
 * for snapshots. Messages go in through the store and are turned into JSON plus columns derived
 * from them; reads decode that JSON again. Some tests change the database file through a second
 * connection to create rows that the store itself would not write. Page order comes from a row's
 * place in its chat, context order from its time or its promotion, and search results run from
 * newest to oldest.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "cli/local_store/local_store.hpp"
#include "cli/local_store/picture_read.hpp"
#include "platform/record.hpp"
#include "store_test_util.hpp"

using tavrin::local_store::LocalStore;
using tavrin::local_store::StoreError;
namespace model = tavrin::model;
using namespace tavrin_test;

namespace {

// A fresh store in its own temporary folder. The members depend on each other in this order: the
// path needs the folder and the store needs the path. They are destroyed in reverse, so the store
// goes before its folder.
struct History {
  TempDir dir;
  std::filesystem::path path = dir / "tavrin.sqlite3";
  LocalStore store = LocalStore::open(path);

  // Sets the creation time by hand, so tests do not depend on the clock, and returns the message
  // as stored, so later reads can be compared with it.
  model::Message add(const std::string& chat, model::Author author, model::Body body, double at) {
    auto m = model::Message::create(chat, std::move(author), std::move(body));
    m.created_at = at;
    store.upsert(m);
    return m;
  }
  // Reads a column from the database file by path, past the store's own reads, to see what was
  // really written.
  std::int64_t column(const std::string& id, const std::string& col) {
    return query_int(path, "SELECT " + col + " FROM messages WHERE id = '" + id + "'");
  }
};

std::vector<std::string> ids(const std::vector<model::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

// A notice given a routine id counts as a request in request_at below; one without does not.
model::Body notice(const std::string& text, std::optional<std::string> routine = std::nullopt) {
  return model::Body{model::Body::Notice{text, std::move(routine)}};
}

}  // namespace

TEST(LocalStoreMessages, UpsertReportsPreviousAndDerivedColumns) {
  History t;
  // The text is only white space, so text_nonempty becomes 0 although the string has characters.
  auto m = model::Message::create("chat-1", model::Author::bot("bot-a"), model::Body::text(" \n  "));
  m.state = model::MessageState::streaming();
  auto first = t.store.upsert(m);
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.previous);
  EXPECT_EQ(t.column(m.id, "text_nonempty"), 0);
  EXPECT_EQ(t.column(m.id, "is_complete"), 0);

  // Writing the same message again reports it as the previous version, but changed stays false.
  auto again = t.store.upsert(m);
  EXPECT_FALSE(again.changed);
  EXPECT_EQ(again.previous, m);

  auto done = m;
  done.body = model::Body::text("answer");
  // Failed is no longer streaming, yet it is not complete either, so is_complete stays 0.
  done.state = model::MessageState::failed("boom");
  auto second = t.store.upsert(done);
  EXPECT_TRUE(second.changed);
  EXPECT_EQ(second.previous, m);
  EXPECT_EQ(t.column(m.id, "text_nonempty"), 1);
  EXPECT_EQ(t.column(m.id, "is_complete"), 0);
  // The new version keeps the place that the first write gave it.
  EXPECT_EQ(t.column(m.id, "position"), 1);
  EXPECT_EQ(t.store.message("chat-1", m.id), done);
  EXPECT_FALSE(t.store.message("chat-2", m.id));
}

// Each write of a streamed reply reports the version stored before it,
// also when something other than this store's last write changed the row
// meanwhile: another version in its place, the row gone (here or through
// another connection), or a row that no longer decodes (the write fails and
// leaves it).
TEST(LocalStoreMessages, UpsertReportsTheStoredVersionWhoeverWroteIt) {
  // A copy with the same id and another text, so each upsert of it meets the same row.
  auto version = [](const model::Message& m, const std::string& text) {
    auto v = m;
    v.body = model::Body::text(text);
    return v;
  };
  // Opens its own connection, so the store under test does not take part in the change.
  auto set_stored = [](const std::filesystem::path& path, const std::string& id, const std::string& json) {
    SQLite::Database conn(path.string(), SQLITE_OPEN_READWRITE);
    SQLite::Statement st(conn, "UPDATE messages SET message_json = ?1 WHERE id = ?2");
    st.bind(1, json);
    st.bind(2, id);
    // Checks that exactly one row was hit; with a wrong id the case would pass without having
    // changed anything.
    ASSERT_EQ(st.exec(), 1);
  };
  struct Case {
    const char* name;
    // Runs between the second and the third write and gets the version that is stored at that
    // moment.
    std::function<void(History&, const model::Message& stored)> meanwhile;
    bool previous_kept;  // the stored version is reported; else none is
  };
  // Differs from the streamed reply in both text and state, so it cannot be mistaken for one of
  // its versions.
  const model::Message other = [] {
    auto m = model::Message::create("chat-1", model::Author::bot("bot-a"), model::Body::text("elsewhere"));
    m.state = model::MessageState::failed("cut");
    return m;
  }();
  for (const auto& c : std::vector<Case>{
           {"nothing", [](History&, const model::Message&) {}, true},
           {"another version",
            [&](History& t, const model::Message& stored) {
              auto v = other;
              // Takes over the id of the stored row, so the JSON put there still belongs to the
              // row it replaces.
              v.id = stored.id;
              set_stored(t.path, stored.id, tavrin_platform::record::to_text(v));
            },
            true},
           {"removed here", [](History& t, const model::Message& stored) { t.store.remove("chat-1", stored.id); }, false},
           {"deleted elsewhere",
            [](History& t, const model::Message& stored) {
              exec_sql(t.path, "DELETE FROM messages WHERE id = '" + stored.id + "'");
            },
            false},
       }) {
    SCOPED_TRACE(c.name);
    History t;
    auto m = model::Message::create("chat-1", model::Author::bot("bot-a"), model::Body::text("one"));
    m.state = model::MessageState::streaming();
    ASSERT_TRUE(t.store.upsert(m).changed);
    const auto two = version(m, "one\n\ntwo");
    auto second = t.store.upsert(two);
    ASSERT_TRUE(second.changed);
    EXPECT_EQ(second.previous, m);

    c.meanwhile(t, two);
    // Read after the change, because in the case of another version the expected previous message
    // is that one and not the second write.
    const auto stored = t.store.message("chat-1", two.id);
    const auto three = version(m, "one\n\ntwo\n\nthree");
    auto third = t.store.upsert(three);
    EXPECT_TRUE(third.changed);
    // Where the row was removed, the third write inserts it anew and must report no previous
    // version, even though this store wrote one earlier.
    EXPECT_EQ(third.previous, c.previous_kept ? stored : std::nullopt);
    EXPECT_EQ(t.store.message("chat-1", m.id), three);
  }

  History t;
  auto m = model::Message::create("chat-1", model::Author::bot("bot-a"), model::Body::text("one"));
  t.store.upsert(m);
  t.store.upsert(version(m, "two"));
  // Not valid JSON, so the old version cannot be decoded and reported. The upsert throws, and the
  // count below shows that the broken text is still there.
  set_stored(t.path, m.id, "{not a message");
  EXPECT_THROW(t.store.upsert(version(m, "three")), StoreError);
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM messages WHERE message_json = '{not a message'"), 1);
}

TEST(LocalStoreMessages, PromotionMovesInContextNotInPaging) {
  History t;
  auto a = t.add("c", model::Author::you(), model::Body::text("a"), 10);
  auto s = t.add("c", model::Author::you(), model::Body::text("steer"), 11);
  auto b = t.add("c", model::Author::bot("bot-a"), model::Body::text("b"), 12);
  // The promotion time takes the place of the creation time in the context order: s moves from 11
  // to 13 and so comes after b at 12.
  s.promoted_at = 13;
  t.store.upsert(s);

  EXPECT_EQ(ids(t.store.page("c", std::nullopt, 10).messages), (std::vector<std::string>{a.id, s.id, b.id}));
  EXPECT_EQ(ids(t.store.all("c")), (std::vector<std::string>{a.id, s.id, b.id}));
  EXPECT_EQ(ids(t.store.messages_after("c", a.id)), (std::vector<std::string>{s.id, b.id}));
  // The anchor is found, so the limit of 0 does not cut the result: both messages after a come
  // back.
  auto ctx = t.store.context("c", a.id, false, 0);
  EXPECT_TRUE(ctx.anchor_used);
  EXPECT_EQ(ids(ctx.messages), (std::vector<std::string>{b.id, s.id}));
  EXPECT_EQ(t.store.count_after("c", b.id), 1);
}

TEST(LocalStoreMessages, ContextLeavesOutRowsOfAnotherChat) {
  History t;
  auto a = t.add("c", model::Author::you(), model::Body::text("a"), 1);
  // The JSON names chat "other", while the row inserted below is filed under chat c. The context
  // compares the two and drops the message; the full list and the page go by the column and keep
  // it.
  auto stray = model::Message::create("other", model::Author::you(), model::Body::text("stray"));
  stray.created_at = 2;
  auto json = tavrin_platform::record::to_text(stray);
  exec_sql(t.path, "INSERT INTO messages VALUES ('" + stray.id + "', 'c', 2, 2.0, 2.0, 'you', NULL, 'text', 1, 1, '" +
                       json + "')");
  EXPECT_EQ(ids(t.store.context("c", std::nullopt, false, 0).messages), std::vector<std::string>{a.id});
  EXPECT_EQ(ids(t.store.all("c")), (std::vector<std::string>{a.id, stray.id}));
  EXPECT_EQ(t.store.page("c", std::nullopt, 5).messages.size(), 2u);
}

TEST(LocalStoreMessages, UndecodableRowFailsReadsAndIsNeverReplaced) {
  History t;
  auto a = t.add("c", model::Author::you(), model::Body::text("a"), 1);
  // Valid JSON that is no message, so the failure comes from decoding the message and not from the
  // JSON syntax.
  exec_sql(t.path, "UPDATE messages SET message_json = '{\"id\":1}' WHERE id = '" + a.id + "'");
  auto context_of = [](const StoreError& e) { return e.context(); };
  // Uses try and catch instead of EXPECT_THROW because the context text of the error is checked
  // too.
  try {
    t.store.page("c", std::nullopt, 5);
    FAIL();
  } catch (const StoreError& e) {
    EXPECT_EQ(context_of(e), "decoding stored message");
  }
  // Even a good version does not replace the unreadable row, since the previous version could not
  // be reported.
  EXPECT_THROW(t.store.upsert(a), StoreError);
  EXPECT_EQ(query_int(t.path, "SELECT COUNT(*) FROM messages WHERE message_json = '{\"id\":1}'"), 1);
  // The search decodes every row that could match and fails on this one.
  EXPECT_THROW(t.store.search_messages("id", 5), StoreError);
}

TEST(LocalStoreMessages, InsertOlderOfNewestFirstListIsChronological) {
  History t;
  auto now = t.add("c", model::Author::you(), model::Body::text("now"), 100);
  std::vector<model::Message> older;
  // Builds the list from newest to oldest, times 3, 2, 1, which is the order insert_older expects.
  for (int i = 3; i >= 1; --i) {
    auto m = model::Message::create("c", model::Author::you(), model::Body::text("old " + std::to_string(i)));
    m.created_at = i;
    older.push_back(m);
  }
  t.store.insert_older(older);
  // The list comes back reversed, index 2 first, and all of it stands before the message that was
  // there already.
  EXPECT_EQ(ids(t.store.all("c")), (std::vector<std::string>{older[2].id, older[1].id, older[0].id, now.id}));
  EXPECT_TRUE(t.store.remove("c", now.id));
  EXPECT_FALSE(t.store.remove("c", now.id));
}

TEST(LocalStoreQueries, RequestAtAndLastUserText) {
  History t;
  auto u = t.add("c", model::Author::you(), model::Body::text("  do the thing \n"), 1);
  t.add("c", model::Author::system(), notice("joined"), 2);
  auto reply = t.add("c", model::Author::bot("bot-a"), model::Body::text("ok"), 3);
  // The notice at 2 has no routine, so the search back from the reply passes it and ends at the
  // user's message.
  EXPECT_EQ(t.store.request_at("c", reply.id), u);
  // The text comes back trimmed. The blank message added next does not replace it, because it has
  // no text once trimmed.
  EXPECT_EQ(t.store.last_user_text("c", u.id), "do the thing");
  t.add("c", model::Author::you(), model::Body::text("   "), 4);
  EXPECT_EQ(t.store.last_user_text("c", u.id), "do the thing");
  auto routine = t.add("c", model::Author::system(), notice("daily", "rt-1"), 5);
  auto reply2 = t.add("c", model::Author::bot("bot-a"), model::Body::text("ok"), 6);
  // The routine notice at 5 is nearer to the second reply than any user text, so it is the
  // request.
  EXPECT_EQ(t.store.request_at("c", reply2.id), routine);
  EXPECT_FALSE(t.store.request_at("c", "msg-missing"));
  EXPECT_EQ(t.store.last_bot_text("c", "bot-a"), reply2);
  // Both bounds are inclusive and blank text counts here: the reply at 3 and the blank message at
  // 4 make two.
  EXPECT_EQ(t.store.text_messages("c", 3, 4).size(), 2u);
}

TEST(LocalStoreSearch, FindsBodiesByTheirSearchableText) {
  History t;
  // The attachment's file name is searchable together with the text, and the snippet below shows
  // both joined by a space.
  model::Body::Text with_file{"see attached", {{"att-1", "Report.pdf", "application/pdf", 10, {}, {}}}, {}};
  auto text = t.add("c1", model::Author::you(), model::Body{with_file}, 1);
  auto handoff = t.add("c1", model::Author::bot("bot-a"), model::Body{model::Body::Handoff{"bot-a", "bot-b", "Budget review"}}, 2);
  auto note = t.add("c2", model::Author::system(), notice("Budget alert"), 3);
  model::Body::Permission perm;
  perm.summary = "Delete budget file";
  auto permission = t.add("c2", model::Author::system(), model::Body{perm}, 4);
  // A tool card with a matching word, which must stay out of the results although it is the newest
  // row.
  model::Body::Tool tool;
  tool.summary = "budget report";
  t.add("c2", model::Author::bot("bot-a"), model::Body{tool}, 5);

  auto hits = t.store.search_messages("report pdf", 20);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message_id, text.id);
  EXPECT_EQ(hits[0].snippet, "see attached Report.pdf");
  EXPECT_EQ(hits[0].author, model::Author::you());
  EXPECT_EQ(hits[0].created_at, 1);

  hits = t.store.search_messages("BUDGET", 20);
  std::vector<std::string> found;
  for (const auto& h : hits) found.push_back(h.message_id);
  // Newest first, by the creation times 4, 3 and 2. The query's upper case makes no difference.
  EXPECT_EQ(found, (std::vector<std::string>{permission.id, note.id, handoff.id}));  // never the tool card
  EXPECT_EQ(t.store.search_messages("budget", 1).size(), 1u);
  // The limit keeps the newest match, so it has to be applied after sorting.
  EXPECT_EQ(t.store.search_messages("budget", 1)[0].message_id, permission.id);
  // All words must match: "budget" alone would find three messages.
  EXPECT_TRUE(t.store.search_messages("budget nowhere", 20).empty());
  // A query of only spaces and dots has no words and finds nothing, rather than everything.
  EXPECT_TRUE(t.store.search_messages(" .. ", 20).empty());
  // Words may come in another order and may be cut short: "alert budg" finds "Budget alert".
  EXPECT_EQ(t.store.search_messages("alert budg", 20).size(), 1u);
}

TEST(LocalStoreSearch, NonAsciiTextAndTiesByPosition) {
  History t;
  auto a = t.add("c", model::Author::you(), model::Body::text("Größe \u212Aelvin"), 7);
  auto b = t.add("c", model::Author::you(), model::Body::text("größe"), 7);
  auto hits = t.store.search_messages("GRÖSSE größe", 10);
  // "grösse" is not in "größe": only the exact lower-cased spelling matches.
  EXPECT_TRUE(hits.empty());
  hits = t.store.search_messages("Größe", 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].message_id, b.id);  // same creation time: higher position first
  EXPECT_EQ(hits[1].message_id, a.id);
  // The Kelvin sign lower-cases to an ASCII "k".
  hits = t.store.search_messages("kelvin", 10);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].message_id, a.id);
}

// The stored texts a snapshot copies are those of the newest page, in the
// page's order, for chats of every length (older history put in before
// the first rows, rows of two chats interleaved) and every limit, read
// one chat at a time and many in one picture.
TEST(LocalStoreMessages, NewestTextsAreTheNewestPagesStoredTexts) {
  History t;
  // Only odd numbers add a row to "mixed", so it gets three rows here, spread among those of
  // "long".
  for (int i = 0; i < 6; ++i) {
    t.add("long", model::Author::you(), model::Body::text("l" + std::to_string(i)), 10 + i);
    if (i % 2) t.add("mixed", model::Author::bot("bot-a"), model::Body::text("m" + std::to_string(i)), 20 + i);
  }
  t.add("one", model::Author::you(), model::Body::text("only"), 1);
  std::vector<model::Message> older;
  for (int i = 0; i < 3; ++i) {
    // Adds o0 to o2 before m1, so "mixed" also ends up with six rows.
    older.push_back(model::Message::create("mixed", model::Author::you(), model::Body::text("o" + std::to_string(i))));
  }
  t.store.insert_older(older);
  // Its older history is on the relay only: every picture's read says so.
  t.store.set_history_before("mixed", 7);

  using Page = std::pair<bool, std::vector<std::string>>;  // has_older, the texts
  // Each chat's page as the picture's read hands it, in the order handed.
  const auto read = [&](const std::vector<std::string>& chats, std::uint64_t limit) {
    std::vector<std::pair<std::size_t, Page>> got;
    std::vector<std::string> partial;
    tavrin::local_store::read_picture(
        t.store, chats, limit, partial,
        [&](std::size_t i, tavrin::local_store::PageRows& rows) {
          Page page{rows.has_older(), {}};
          // The view does not own its bytes, so each text is copied into a string before the next
          // row is read.
          std::string_view text;
          while (rows.next(text)) page.second.emplace_back(text);
          got.emplace_back(i, std::move(page));
        },
        [&](std::size_t i, const std::exception& e) { ADD_FAILURE() << chats[i] << ": " << e.what(); });
    // Holds for reads that do not ask for "mixed" too: the list covers the chats of the store and
    // not only those requested.
    EXPECT_EQ(partial, std::vector<std::string>{"mixed"});
    return got;
  };
  // Limits 5, 6 and 7 lie just below, at and just above the six rows of the long chats, where
  // has_older changes. The largest value would wrap to 0 if one were added to it.
  const std::vector<std::uint64_t> limits = {0, 1, 2, 5, 6, 7, std::numeric_limits<std::uint64_t>::max()};
  // The last chat has no rows, yet its page must still be handed over, empty, so that one result
  // comes back.
  for (const std::string chat : {"long", "mixed", "one", "none"}) {
    for (const std::uint64_t limit : limits) {
      SCOPED_TRACE(chat + " limit " + std::to_string(limit));
      const auto page = t.store.page(chat, std::nullopt, limit);
      const auto got = read({chat}, limit);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].second.first, page.has_older);
      const auto& texts = got[0].second.second;
      // Stops before the loop on a difference, because the loop indexes both lists by the same
      // number.
      ASSERT_EQ(texts.size(), page.messages.size());
      for (std::size_t i = 0; i < texts.size(); ++i) {
        // The raw stored text must equal the decoded message written out again, byte for byte.
        EXPECT_EQ(texts[i], tavrin_platform::record::to_text(page.messages[i])) << i;
      }
    }
  }
  // Read together in one transaction, each chat's in turn, a chat given
  // twice included, are the same texts.
  const std::vector<std::string> chats = {"mixed", "none", "long", "one", "long"};
  for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{2}, std::uint64_t{6},
                                    std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE("together, limit " + std::to_string(limit));
    std::vector<Page> alone;
    // Each chat is read in a call of its own first, which gives the pages that the joint read has
    // to match.
    for (const auto& chat : chats) alone.push_back(read({chat}, limit).at(0).second);
    const auto together = read(chats, limit);
    ASSERT_EQ(together.size(), chats.size());
    for (std::size_t i = 0; i < together.size(); ++i) {
      // The index is the place in the list of requested chats, so the second "long" arrives as 4
      // and is not merged with the first at 2.
      EXPECT_EQ(together[i].first, i);
      EXPECT_EQ(together[i].second, alone[i]) << chats[i];
    }
  }
}
