// Draining the queued group and avatar deletes with their retry rule.
#include "cli/relay_io/deletes.hpp"

#include <gtest/gtest.h>

#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace sync = tavrin::sync;

// Picks which queue of app::State a helper works on: groups is group_deletes, blobs is
// blob_deletes. One case table can then run over both drains.
enum class Queue { groups, blobs };

struct DeletesTest : ::testing::Test {
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);

  // Gets its token straight from the fake relay and returns a RelayError as a value, so an empty
  // optional means the drain ended without one. The URL is a parameter so that a case can aim the
  // drain at an address where nothing listens.
  std::optional<tavrin::relay::RelayError> drain(Queue q, const std::string& url) {
    const std::string token = relay.issue_token(me.id);
    return relay_error([&] {
      return q == Queue::groups ? sync::drain_group_deletes(*me.app, url, token)
                                : sync::drain_blob_deletes(*me.app, url, token);
    });
  }
  std::vector<std::string> queued(Queue q) {
    auto s = me.app->state_copy();
    return q == Queue::groups ? s.group_deletes : s.blob_deletes;
  }
  void queue(Queue q, std::vector<std::string> names) {
    // Replaces the whole list, so names kept by one case do not leak into the next.
    me.app->with_state([&](app::State& s) { (q == Queue::groups ? s.group_deletes : s.blob_deletes) = names; });
  }
};

TEST_F(DeletesTest, EachAnswerClass) {
  struct Case {
    int status;  // 0: the relay does not answer
    bool dropped;
  };
  // A 410 is not treated like a 404: the name stays queued, as it does after 401, 429, a server
  // error or no answer.
  const Case cases[] = {{204, true}, {404, true}, {400, true}, {409, true}, {401, false},
                        {410, false}, {429, false}, {500, false}, {503, false}, {0, false}};
  for (Queue q : {Queue::groups, Queue::blobs}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::to_string(c.status) + (q == Queue::groups ? " group" : " blob"));
      // Two names show whether the drain goes on. A forced 500 covers only the first request; if
      // the drain went on to the second name, that one would get the relay's own answer and leave
      // the queue, but both must remain.
      queue(q, {"att-000000000001", "att-000000000002"});
      std::string url = relay.url();
      std::optional<FakeRelay> closed;
      if (c.status == 0) {
        // A second relay is started and destroyed just to get a dead address; the fixture's relay
        // stays up to issue the token.
        closed.emplace();
        url = closed->url();
        closed.reset();
      } else if (c.status != 204) {
        relay.fail_next(c.status, 1, R"({"error":"no"})");
      }
      std::optional<tavrin::relay::RelayError> e;
      const std::string log = logged([&] { e = drain(q, url); });
      if (c.dropped) {
        EXPECT_FALSE(e);
        EXPECT_TRUE(queued(q).empty());
        // Nothing is forced in the 204 case and the relay holds no such blob, so its own 404 may
        // write the drop line; the log is left unchecked there.
        if (c.status != 204) {
          const char* line = q == Queue::groups ? "relay refused a group delete; dropping"
                                                : "relay had no such avatar blob; dropping";
          EXPECT_NE(log.find(line), std::string::npos) << log;
        }
      } else {
        ASSERT_TRUE(e);
        if (c.status == 0)
          EXPECT_FALSE(e->status());
        else
          EXPECT_EQ(e->status(), c.status);
        EXPECT_EQ(queued(q), (std::vector<std::string>{"att-000000000001", "att-000000000002"}));
      }
    }
  }
}

TEST_F(DeletesTest, AGroupIsQueuedOnceAndDeletedOnTheRelay) {
  auto bot = new_bot(*me.app, "Ada");
  auto chat = me.app->dm_with(bot.id);
  ASSERT_TRUE(chat.ok());
  upload_chat_op(relay, account, me.id, upsert_op(bot_text(chat->id, bot.id, "hello")));
  ASSERT_TRUE(me.app->delete_chat(chat->id).ok());
  // Queues the chat again after delete_chat; the list must still hold a single entry, under the
  // chat's relay name.
  me.app->with_state([&](app::State& s) { app::queue_chat_deletes(s, {chat->id}); });
  EXPECT_EQ(queued(Queue::groups), std::vector<std::string>{model::relay_name(chat->id)});

  EXPECT_FALSE(drain(Queue::groups, relay.url()));
  EXPECT_TRUE(queued(Queue::groups).empty());
  EXPECT_TRUE(relay.blobs(account.identity.pubkey()).empty());
  // Saved as done.
  EXPECT_TRUE(me.app->store().load_state().group_deletes.empty());
}

TEST_F(DeletesTest, QueuedDeletesSurviveARestart) {
  queue(Queue::groups, {"group-a"});
  queue(Queue::blobs, {"att-0000000000aa"});
  me.app->save_state_now();
  // The old App is let go before the same home is loaded, so the queues below can only come from
  // disk.
  me.app.reset();
  me.app = load_app(me.home->path());
  ASSERT_TRUE(me.app);
  EXPECT_EQ(queued(Queue::groups), std::vector<std::string>{"group-a"});
  EXPECT_EQ(queued(Queue::blobs), std::vector<std::string>{"att-0000000000aa"});

  relay.clear_requests();
  EXPECT_FALSE(drain(Queue::groups, relay.url()));
  EXPECT_FALSE(drain(Queue::blobs, relay.url()));  // the relay has no such blob: 404, dropped
  EXPECT_EQ(relay.requests("DELETE", "/v1/groups/group-a").size(), 1u);
  EXPECT_EQ(relay.requests("DELETE", "/v1/blobs/att-0000000000aa").size(), 1u);
  EXPECT_TRUE(queued(Queue::groups).empty());
  EXPECT_TRUE(queued(Queue::blobs).empty());
}

}  // namespace
}  // namespace tavrin_test
