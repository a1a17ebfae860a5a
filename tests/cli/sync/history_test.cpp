// Loading older chat history page by page from the chat's relay group.
#include "cli/sync/history.hpp"

#include <gtest/gtest.h>

#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace sync = tavrin::sync;

// 2^40, far above what a test's few uploads can reach, so a load that starts from this place
// begins with the newest blob.
constexpr std::int64_t kFromTheTop = std::int64_t(1) << 40;

struct HistoryTest : ::testing::Test {
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);
  std::string chat = "chat-" + model::uuid_v4();

  model::Message text(const std::string& body, const std::string& chat_id) {
    return model::Message::create(chat_id, model::Author::you(), model::Body::text(body));
  }
  // The coroutine writes n by reference, and relay_error has run it to its end before n is read. A
  // RelayError fails the test and leaves n at 0, so a 0 means "nothing loaded" only when no
  // failure is reported.
  std::uint64_t load() {
    std::uint64_t n = 0;
    auto e = relay_error([&]() -> tavrin_platform::Task<void> {
      n = co_await sync::older_messages_from(*me.app, me.file, chat);
    });
    EXPECT_FALSE(e) << (e ? e->message() : "");
    return n;
  }
  // Gives the texts in the store's own order. std::get throws on any other kind of body, so the
  // chat may hold text messages only.
  std::vector<std::string> stored_texts() {
    std::vector<std::string> out;
    for (auto& m : me.app->store().all(chat)) out.push_back(std::get<model::Body::Text>(m.body.value).text);
    return out;
  }
};

// No history_before mark is set for this chat, so there is no place to read back from. Clearing
// the requests first keeps those of the setup out of the check.
TEST_F(HistoryTest, NoPlaceGivesZeroWithoutARequest) {
  relay.clear_requests();
  EXPECT_EQ(load(), 0u);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(HistoryTest, APageStoresTheNewestVersionOfThisChatsUpserts) {
  auto first = text("first", chat);
  upload_chat_op(relay, account, me.id, upsert_op(first));
  auto second = text("second, draft", chat);
  upload_chat_op(relay, account, me.id, upsert_op(second));
  // The message keeps its id and only its body changes, so the next upload is a newer version of
  // the draft and not a third message.
  second.body = model::Body::text("second");
  upload_chat_op(relay, account, me.id, upsert_op(second));
  auto removed = text("removed", chat);
  upload_chat_op(relay, account, me.id, upsert_op(removed));
  upload_chat_op(relay, account, me.id, model::ChatBlob{model::ChatBlob::Remove{chat, removed.id}});
  // Another chat's message inside this chat's group, and a blob that opens under no key.
  upload_chat_op(relay, account, me.id, upsert_op(text("elsewhere", "chat-other")), model::relay_name(chat));
  upload_blob(relay, me.id, model::relay_name(chat), "noise", false, std::string(64, 'x'));

  // Already in the store before the load, so it is not part of the returned count: 2 are loaded
  // ("first" and "second") and 3 are stored. The loaded ones still come out ahead of it, though
  // they are stored later.
  me.app->store().upsert(text("newest here", chat));
  me.app->store().set_history_before(chat, kFromTheTop);
  ASSERT_TRUE(me.app->history_is_partial(chat));

  EXPECT_EQ(load(), 2u);
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"first", "second", "newest here"}));
  // The relay had no more: the history is complete.
  EXPECT_FALSE(me.app->store().history_before(chat));
  EXPECT_FALSE(me.app->history_is_partial(chat));
}

TEST_F(HistoryTest, PagesMoveThePlaceBackUntilTheOldest) {
  // One message more than a page of 100 holds: the first load brings m1 to m100 and the second
  // only m0, after which no mark is left.
  for (int i = 0; i < 101; ++i) upload_chat_op(relay, account, me.id, upsert_op(text("m" + std::to_string(i), chat)));
  me.app->store().set_history_before(chat, kFromTheTop);

  EXPECT_EQ(load(), 100u);
  auto place = me.app->store().history_before(chat);
  ASSERT_TRUE(place);
  EXPECT_LT(*place, kFromTheTop);
  auto texts = stored_texts();
  ASSERT_EQ(texts.size(), 100u);
  EXPECT_EQ(texts.front(), "m1");
  EXPECT_EQ(texts.back(), "m100");

  EXPECT_EQ(load(), 1u);
  EXPECT_EQ(stored_texts().front(), "m0");
  EXPECT_FALSE(me.app->history_is_partial(chat));
}

TEST_F(HistoryTest, AFailedPageKeepsThePlaceAndReleasesTheLock) {
  me.app->store().set_history_before(chat, kFromTheTop);
  (void)run(me.app->relay().token(relay.url(), me.machine()));
  // The token was fetched just above, so this single 503 meets the request for the page and not a
  // sign-in.
  relay.fail_next(503, 1, R"({"error":"try later"})");
  auto e = relay_error([&] { return sync::older_messages_from(*me.app, me.file, chat); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "try later");
  // With the place unmoved, the next load asks for the same page again and no messages are
  // skipped.
  EXPECT_EQ(me.app->store().history_before(chat), kFromTheTop);
  // The lock that try_lock takes here is let go at the end of the statement, so later loads are
  // not held up.
  EXPECT_TRUE(sync::READING_BACK.try_lock().has_value());
}

TEST_F(HistoryTest, TheLocalApiCallerChecksRelayAndMachineFirst) {
  auto no_relay = make_device(relay, account, {.relay_url = false});
  // The Device may have a relay URL even when made without one; the check then has nothing to show
  // and is left out.
  if (!no_relay.app->relay_url()) {
    auto r = run(sync::older_messages(*no_relay.app, chat));
    EXPECT_EQ(r.message(), "No relay configured");
  }
  TempDir empty;
  auto bare = load_app(empty.path());
  // With a relay URL set, the first check passes and the missing machine is what gets reported.
  ASSERT_TRUE(bare->set_relay_url(relay.url()).ok());
  EXPECT_EQ(run(sync::older_messages(*bare, chat)).message(), "This Device is not paired");

  me.app->store().set_history_before(chat, kFromTheTop);
  upload_chat_op(relay, account, me.id, upsert_op(text("via the api", chat)));
  EXPECT_TRUE(run(sync::older_messages(*me.app, chat)).ok());
  EXPECT_EQ(stored_texts(), std::vector<std::string>{"via the api"});
}

}  // namespace
}  // namespace tavrin_test
