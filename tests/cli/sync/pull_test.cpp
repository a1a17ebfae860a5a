// Pulling from the fake relay: the quiet threshold with results after the
// snapshot, `last_seq` on unordered and repeating listings, the first quiet
// sync of a fresh Device (an empty relay, group pages answered 404, the
// history budget and partial-history marks, the head seq kept).
#include "cli/sync/pull.hpp"

#include <gtest/gtest.h>

#include "cli/runtime/remote_jobs.hpp"
#include "cli/sync/history.hpp"
#include "support/spawned.hpp"
#include "tests/cli/sync/blob_fixtures.hpp"

namespace tavrin_test {
namespace {

// The peer uploads, me pulls. The fixture has already put me's machine blob through the App and
// made the peer known with a seen time.
struct PullTest : PeerFixture {
  std::string chat_id = "chat-" + model::uuid_v4();

  // The value in memory; the saved one is read through store().load_state().
  std::int64_t last_seq() {
    return me.app->with_state([](app::State& s) { return s.last_seq; });
  }
  std::string token() { return relay.issue_token(me.id); }
  // Runs the first sync when last_seq is 0 and then the normal pull. pull_blobs below does only
  // the normal listing, whatever last_seq is.
  void pull() { run(tavrin::sync::pull(*me.app, relay.url(), token())); }
  void pull_blobs() { run(tavrin::sync::pull_blobs(*me.app, me.file, relay.url(), token())); }

  // A roster with the given chats, put on the relay by the peer.
  void put_roster(const std::vector<std::string>& chat_ids) {
    model::RosterBlob roster;
    for (const auto& id : chat_ids) {
      model::ChatMeta meta;
      meta.id = id;
      meta.kind = "group";
      meta.title = "Shared";
      roster.chats.push_back(meta);
    }
    put("roster", account_bytes(account, "roster", roster));
  }
  // Chat messages put in the chat's group, as their writers upload them.
  std::vector<model::Message> put_messages(const std::string& chat, int count) {
    std::vector<model::Message> out;
    for (int i = 0; i < count; ++i) {
      auto m = model::Message::create(chat, model::Author::you(), model::Body::text("m" + std::to_string(i)));
      // Fixed times one second apart give the messages a strict order, however fast the loop runs.
      m.created_at = 1000 + i;
      upload_chat_op(relay, account, peer.pubkey(), upsert_op(m));
      out.push_back(m);
    }
    return out;
  }
  void put_machine() {
    put("machine", account_bytes(account, "machine", model::MachineBlob{peer_record, {}}));
  }
  // Only the account-wide listing; requests for a chat's group have another path and are counted
  // by group_pages.
  std::vector<FakeRelay::Request> listings() { return relay.requests("GET", "/v1/blobs"); }
  std::vector<FakeRelay::Request> group_pages(const std::string& chat) {
    return relay.requests("GET", "/v1/groups/" + model::relay_name(chat) + "/blobs");
  }
  std::size_t stored(const std::string& chat) { return me.app->store().all(chat).size(); }
};

std::size_t count_of(const std::vector<std::string>& seen, const std::string& name) {
  return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), name));
}

TEST_F(PullTest, APageOf19HasEventsAndOf20OneSnapshotWithResultsAfterIt) {
  for (const std::size_t n : {std::size_t{19}, std::size_t{20}}) {
    SCOPED_TRACE(n);
    const std::string chat = "chat-" + model::uuid_v4();
    add_chat("Batch", {}, chat);
    // Skips everything already on the relay, the previous round's blobs included. The page then
    // holds just this round's one result and n - 1 messages, n blobs in all.
    me.app->with_state([&](app::State& s) { s.last_seq = relay.last_seq(); });
    // The result comes first on the page; it still reaches its job last.
    const std::string job_id = "job-" + model::uuid_v4();
    // The job has to be waiting before the pull, or its result would find no receiver.
    auto waiting = tavrin::runtime::expect_result(*me.app, job_id);
    put("job_result", sealed_bytes(me.box, model::JobResult{job_id, chat, "bot-x", "pass"}), me.id);
    put_messages(chat, static_cast<int>(n) - 1);

    // Two receivers of the same events: rx is drained after the pull, late at the moment the
    // result arrives. What late holds by then shows whether the snapshot came before the result.
    auto rx = me.app->subscribe();
    auto late = me.app->subscribe();
    // The lambda captures nothing and its coroutine owns the result receiver. It refers to late,
    // which is declared earlier and so outlives the spawned task.
    Spawned<bool> snapshot_first([](tavrin::runtime::ResultReceiver r, app::EventReceiver& ev) -> tavrin_platform::Task<bool> {
      (void)co_await r.get();
      const auto seen = names(drain(ev));
      co_return std::find(seen.begin(), seen.end(), "snapshot") != seen.end();
    }(std::move(waiting), late));
    pull_blobs();
    const auto seen = names(drain(rx));
    EXPECT_EQ(stored(chat), n - 1);
    // With 19 blobs the 18 messages are announced one by one. With 20 the pull turns quiet, and
    // one snapshot replaces the 19 single events.
    if (n == 19) {
      EXPECT_EQ(count_of(seen, "message.added"), 18u);
      EXPECT_EQ(count_of(seen, "snapshot"), 0u);
      (void)snapshot_first.result();
    } else {
      EXPECT_EQ(count_of(seen, "message.added"), 0u);
      EXPECT_EQ(count_of(seen, "snapshot"), 1u);
      EXPECT_TRUE(snapshot_first.result());
    }
    EXPECT_FALSE(me.app->is_quiet());
    EXPECT_EQ(last_seq(), relay.last_seq());
  }
}

TEST_F(PullTest, LastSeqIsTheLargestSeqAlsoOnUnorderedPages) {
  add_chat("Shared", {}, chat_id);
  put_messages(chat_id, 12);
  relay.set_list_page_size(5);
  // In a reversed listing the last blob does not carry the largest seq. Taking last_seq from the
  // last blob would move it back and fetch the same blobs again.
  relay.set_list_reversed(true);
  pull_blobs();
  EXPECT_EQ(stored(chat_id), 12u);
  EXPECT_EQ(last_seq(), relay.last_seq());
  EXPECT_EQ(listings().size(), 4u);  // 5, 5, 2 and the empty page
  // last_seq is saved as well, so a restarted Device goes on from the same place.
  EXPECT_EQ(me.app->store().load_state().last_seq, relay.last_seq());
}

TEST_F(PullTest, ARelayRepeatingOnePageEndsThePull) {
  add_chat("Shared", {}, chat_id);
  put_messages(chat_id, 6);
  relay.set_list_page_size(3);
  // Each listing now starts at the oldest blob whatever since says. The second page brings no seq
  // above last_seq, which ends the pull with 3 of the 6 messages stored.
  relay.set_list_ignores_since(true);
  pull_blobs();
  EXPECT_EQ(listings().size(), 2u);
  EXPECT_EQ(stored(chat_id), 3u);

  // A fresh Device's first sync ends the same way.
  me.app->with_state([](app::State& s) { s.last_seq = 0; });
  relay.clear_requests();
  put_roster({chat_id});
  pull();
  // The first sync and the normal pull after it can each meet the repeated page, so only an upper
  // bound is checked: the pull has to end.
  EXPECT_LE(listings().size(), 4u);
}

TEST_F(PullTest, AFreshDeviceOnAnEmptyRelayListsOnceAndGoesOn) {
  auto rx = me.app->subscribe();
  pull();
  const auto asked = listings();
  // One listing for the first sync and one for the normal pull. Both ask from 0, because an empty
  // relay gives no seq to move to, and last_seq stays 0.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].query.at("kinds"), tavrin::sync::kFirstSyncKinds);
  EXPECT_EQ(asked[0].query.at("since"), "0");
  EXPECT_EQ(asked[1].query.at("kinds"), tavrin::sync::kPullKinds);
  EXPECT_EQ(asked[1].query.at("since"), "0");
  EXPECT_EQ(last_seq(), 0);
  EXPECT_EQ(count_of(names(drain(rx)), "snapshot"), 0u);
  EXPECT_FALSE(me.app->is_quiet());
}

TEST_F(PullTest, GroupPagesAnswered404ReapplyRosterAndMachineThenPullEverything) {
  put_roster({chat_id});
  put_machine();
  put_messages(chat_id, 3);
  // Without group pages the first sync cannot load any chat history, so the messages have to come
  // from the account-wide listing.
  relay.set_group_pages_missing(true);
  me.app->with_state([&](app::State& s) { s.device_seen.erase(peer_record.id); });
  auto rx = me.app->subscribe();
  pull();
  const auto asked = listings();
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(asked[0].query.at("kinds"), tavrin::sync::kFirstSyncKinds);
  std::vector<std::string> kinds;
  // Joins kinds and since into one string, such as "roster,machine@0", so that one search checks
  // both.
  for (const auto& r : asked) kinds.push_back(r.query.at("kinds") + "@" + r.query.at("since"));
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "roster,machine@0"), kinds.end()) << testing::PrintToString(kinds);
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), std::string(tavrin::sync::kPullKinds) + "@0"), kinds.end());
  const auto seen = names(drain(rx));
  // The quiet way was given up, so no snapshot stands in for the changes. The few blobs here stay
  // below the 20 that would make the normal pull quiet.
  EXPECT_EQ(count_of(seen, "snapshot"), 0u);
  EXPECT_GE(count_of(seen, "roster.changed"), 1u);  // the roster again, with its events
  EXPECT_EQ(count_of(seen, "message.added"), 3u);   // the normal pull from 0
  EXPECT_TRUE(me.app->chat(chat_id).has_value());
  EXPECT_TRUE(me.app->device(peer_record.id).has_value());
  EXPECT_EQ(stored(chat_id), 3u);
  EXPECT_EQ(last_seq(), relay.last_seq());
}

TEST_F(PullTest, TheFirstSyncLoadsNewestHistoryWithinItsBudget) {
  const std::string big = "chat-big";
  const std::string small = "chat-small";
  const std::string paged = "chat-paged";
  put_roster({big, small, paged});
  put_messages(big, 500);
  put_messages(small, 10);
  me.app->store().set_history_before(small, 99);  // an old mark the whole history replaces
  auto rx = me.app->subscribe();
  pull();
  // The budget for a chat is 400 messages: of the 500 the newest 400 are stored and the chat is
  // marked partial. A single request brought them, so the page size was not the limit.
  EXPECT_EQ(stored(big), 400u);
  EXPECT_TRUE(me.app->history_is_partial(big));
  EXPECT_EQ(group_pages(big).size(), 1u);
  EXPECT_EQ(stored(small), 10u);
  // All 10 messages fit, so the old mark at 99 has to go; otherwise the chat would go on offering
  // older history that does not exist.
  EXPECT_FALSE(me.app->history_is_partial(small));
  EXPECT_EQ(last_seq(), relay.last_seq());
  const auto seen = names(drain(rx));
  EXPECT_EQ(count_of(seen, "snapshot"), 1u);
  EXPECT_EQ(count_of(seen, "message.added"), 0u);
  EXPECT_FALSE(me.app->is_quiet());
}

TEST_F(PullTest, ASmallFirstPageFetchesOlderPagesUntilTheBudget) {
  put_roster({chat_id});
  put_messages(chat_id, 500);
  relay.set_group_page_size(50);
  pull();
  // The budget counts messages and not pages: 8 requests of 50 make 400, and the 100 left on the
  // relay keep the chat partial.
  EXPECT_EQ(stored(chat_id), 400u);  // 50 first, then seven older pages of 50
  EXPECT_EQ(group_pages(chat_id).size(), 8u);
  EXPECT_TRUE(me.app->history_is_partial(chat_id));
}

TEST_F(PullTest, TheHeadSeqOfTheFirstAnswerIsKept) {
  put_roster({chat_id});
  put_machine();
  // The listing reports 1 as its head although the relay holds blobs with higher seqs. Keeping 1
  // makes the next pull list everything after it, so late blobs are not skipped.
  relay.set_list_seq(1);  // blobs arrived after the relay first answered
  // Set and cleared by hand because first_sync_quietly is called directly here; after a whole pull
  // the flag is already down.
  me.app->quiet().store(true);
  const auto outcome = run(tavrin::sync::first_sync_quietly(*me.app, me.file, relay.url(), token()));
  me.app->quiet().store(false);
  EXPECT_EQ(outcome, tavrin::sync::FirstSync::done);
  EXPECT_EQ(last_seq(), 1);
  EXPECT_TRUE(me.app->chat(chat_id).has_value());
}

TEST_F(PullTest, AFailingFirstSyncClearsQuietAndKeepsLastSeqAtZero) {
  put_roster({chat_id});
  // The token comes straight from the fake relay, so the failure meets the first sync's own
  // request.
  relay.fail_next(500);
  const auto failure = relay_error([&] { return tavrin::sync::pull(*me.app, relay.url(), token()); });
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->status(), std::optional<std::uint16_t>(500));
  EXPECT_FALSE(me.app->is_quiet());
  // last_seq at 0 is what makes the next pull run the first sync again. Had it moved, the roster
  // would be passed over.
  EXPECT_EQ(last_seq(), 0);
  // The next pull runs the first sync again.
  pull();
  EXPECT_TRUE(me.app->chat(chat_id).has_value());
  EXPECT_EQ(last_seq(), relay.last_seq());
}

}  // namespace
}  // namespace tavrin_test
