/*
 * Checks the sent jobs of a LocalStore, and how the first outbox item is read from its row. The
 * jobs go in and out through the store's own methods. Where a test needs a row those methods would
 * not write, it inserts it with exec_sql on the same file and then reads it through the open
 * store.
 */
#include <gtest/gtest.h>

#include "cli/local_store/local_store.hpp"
#include "store_test_util.hpp"

using tavrin::app::SentJob;
using tavrin::local_store::LocalStore;
using namespace tavrin_test;

TEST(LocalStoreSentJobs, InsertReplacesByIdAndListsOldestFirst) {
  TempDir dir;
  auto store = LocalStore::open(dir / "tavrin.sqlite3");
  EXPECT_TRUE(store.sent_jobs().empty());

  // The later job goes in first, so the expected list can only come from ordering by time, 100.25
  // before 300.5, not by insertion.
  SentJob late{"job-b", "chat-1", "bot-1", std::nullopt, "dev-r", 300.5};
  SentJob early{"job-a", "chat-2", "bot-2", "rt-1", "dev-r", 100.25};
  store.insert_sent_job(late);
  store.insert_sent_job({"job-a", "chat-x", "bot-x", std::nullopt, "dev-x", 999});
  store.insert_sent_job(early);  // same id again: the second values win

  EXPECT_EQ(store.sent_jobs(), (std::vector<SentJob>{early, late}));

  store.remove_sent_job("job-a");
  // Removing an id that was never stored is not an error and changes nothing.
  store.remove_sent_job("job-never");
  EXPECT_EQ(store.sent_jobs(), (std::vector<SentJob>{late}));
}

TEST(LocalStoreSentJobs, RowOfTheWrongTypeIsAnError) {
  TempDir dir;
  const auto db = dir / "tavrin.sqlite3";
  auto store = LocalStore::open(db);
  // The last value is a word where a time belongs. Reading must throw rather than turn it into a
  // number.
  exec_sql(db, "INSERT INTO sent_jobs VALUES ('j', 'c', 'b', NULL, 'r', 'soon');");
  EXPECT_THROW(store.sent_jobs(), std::exception);
}

TEST(LocalStoreOutbox, FirstOutboxReadsTheOldestRowAndItsSlot) {
  TempDir dir;
  const auto db = dir / "tavrin.sqlite3";
  auto store = LocalStore::open(db);
  EXPECT_FALSE(store.first_outbox().has_value());

  exec_sql(db,
           "INSERT INTO outbox (id, kind, recipient, ciphertext, slot_name, slot_keep_first, group_name) VALUES "
           "('b1', 'chat', NULL, x'0102ff', NULL, 1, 'grp'),"
           "('b2', 'roster', 'dev', x'', 'roster', 5, NULL);");
  auto first = store.first_outbox();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "b1");
  EXPECT_EQ(first->kind, "chat");
  EXPECT_EQ(first->ciphertext, (std::vector<std::uint8_t>{1, 2, 0xff}));
  EXPECT_FALSE(first->slot.has_value());  // keep-first without a slot name means no slot
  EXPECT_EQ(first->group_name, "grp");
  EXPECT_FALSE(first->recipient.has_value());

  // Dropping the group takes b1 away and brings b2 to the front; b2 has no group, so it stays.
  store.drop_outbox_group("grp");
  auto second = store.first_outbox();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, "b2");
  EXPECT_EQ(second->recipient, "dev");
  ASSERT_TRUE(second->slot);
  EXPECT_EQ(second->slot->name, "roster");
  // The column holds 5, not 1: any value other than zero reads as true.
  EXPECT_TRUE(second->slot->keep_first);
  EXPECT_TRUE(second->ciphertext.empty());
}
