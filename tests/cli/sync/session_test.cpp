// One sync session against the fake relay on a fake clock: the socket
// address, the outbox answers, the frames and wakes that steer the passes,
// silence, and the machine blob of every connection.
#include "cli/sync/session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "cli/model/keys.hpp"
#include "cli/relay/relay.hpp"
#include "platform/json.hpp"
#include "tests/cli/sync/background.hpp"

namespace tavrin_test {
namespace {

namespace sync = tavrin::sync;
using namespace std::chrono_literals;
using tavrin::relay::RelayError;

TEST(SyncAddress, SchemesGiveTheSocketAddress) {
  const struct {
    const char* relay;
    const char* socket;
  } cases[] = {
      {"https://relay.example:8443/base", "wss://relay.example:8443/base/v1/sync"},
      {"http://relay.example", "ws://relay.example/v1/sync"},
      {"HTTPS://relay.example", "ws://relay.example/v1/sync"},
      {"relay.example:9000", "ws://relay.example:9000/v1/sync"},
  };
  for (const auto& c : cases) EXPECT_EQ(tavrin::relay::sync_url(c.relay), c.socket) << c.relay;
}

TEST(SyncAddress, OnlyPlainTrafficToAnotherMachineIsUnencrypted) {
  const struct {
    const char* relay;
    bool unencrypted;
  } cases[] = {
      {"https://relay.example", false},  {"http://relay.example", true},
      {"http://127.0.0.1:4000", false},  {"http://localhost", false},
      {"http://[::1]:80/x", false},      {"relay.example", true},
      {"http://127.0.0.1.example", true}, {"HTTPS://relay.example", true},
  };
  for (const auto& c : cases) EXPECT_EQ(sync::unencrypted_remote(c.relay), c.unencrypted) << c.relay;
}

struct SessionTest : OnFakeClock {

  void start() { bg.start(sync::session(*me.app, clock)); }
  std::size_t count(const std::string& method, const std::string& path) {
    return relay.requests(method, path).size();
  }
  std::vector<FakeRelay::Blob> uploaded(const std::string& kind) {
    std::vector<FakeRelay::Blob> out;
    for (auto& b : relay.blobs(account.identity.pubkey()))
      if (b.kind == kind) out.push_back(b);
    return out;
  }
  // Connected, the machine blob up and presence read, waiting on the socket.
  void wait_settled() {
    ASSERT_TRUE(eventually([&] {
      return relay.open_sockets() == 1 && uploaded("machine").size() == 1 && count("GET", "/v1/machines") >= 1 &&
             outbox_rows(me.home->path()).empty() && !clock->pending().empty();
    }));
  }
  void queue(const std::string& kind) { me.app->push_blob(kind, std::nullopt, {1, 2, 3}); }
  std::string token() { return relay.issue_token(me.id); }
  std::optional<RelayError> drain_now() {
    return relay_error([&] { return sync::drain_outbox(*me.app, relay.url(), token(), *clock); });
  }
  // `n` blobs of `kind`, queued in this order.
  std::vector<std::string> queue_many(const std::string& kind, std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i)
      ids.push_back(me.app->push_blob(kind, std::nullopt, {std::uint8_t(i), std::uint8_t(i >> 8)}));
    return ids;
  }
  std::vector<std::string> queued_ids() {
    std::vector<std::string> ids;
    for (const auto& row : outbox_rows(me.home->path())) ids.push_back(row.id);
    return ids;
  }
  // The ids of the stored blobs of `kind`, in the order they reached the
  // relay.
  std::vector<std::string> stored_ids(const std::string& kind) {
    auto blobs = uploaded(kind);
    std::sort(blobs.begin(), blobs.end(), [](const auto& a, const auto& b) { return a.seq < b.seq; });
    std::vector<std::string> ids;
    for (const auto& b : blobs) ids.push_back(b.id);
    return ids;
  }
};

using Ids = std::vector<std::string>;

TEST_F(SessionTest, WithoutMachineFileItEndsAfterTwoSeconds) {
  me.app->set_machine(std::nullopt);
  start();
  EXPECT_EQ(clock->skip_sleep(), sync::kMachinePoll);
  EXPECT_FALSE(bg.outcome());
  EXPECT_EQ(relay.requests().size(), 0u);
}

TEST_F(SessionTest, WithoutRelayItEndsAfterFiveSecondsOrAWake) {
  ASSERT_TRUE(me.app->set_relay_url(std::nullopt).ok());
  start();
  EXPECT_EQ(clock->skip_sleep(), sync::kNoRelayWait);
  EXPECT_FALSE(bg.outcome());

  start();
  clock->next_sleep();
  queue("note");
  EXPECT_FALSE(bg.outcome());
  EXPECT_EQ(relay.requests().size(), 0u);
}

TEST_F(SessionTest, EveryConnectionPublishesTheMachineBlobAndAnnouncesTheRelay) {
  auto rx = me.app->subscribe();
  start();
  wait_settled();
  EXPECT_TRUE(me.app->relay_connected().load());
  const auto evs = names(drain(rx));
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "relay.status"), 1);

  relay.drop_sockets();
  auto ended = bg.outcome();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "the relay closed the sync socket");
  EXPECT_FALSE(ended->status());

  // Nothing changed, and the machine blob goes up again all the same.
  const auto puts = count("PUT", "/v1/blobs");
  start();
  ASSERT_TRUE(eventually([&] { return count("PUT", "/v1/blobs") == puts + 1; }));
  EXPECT_EQ(relay.requests("PUT", "/v1/blobs").back().body.find("\"kind\":\"machine\"") != std::string::npos, true);
}

TEST_F(SessionTest, FramesSteerTheNextPass) {
  start();
  wait_settled();
  const auto presence = count("GET", "/v1/machines");

  const auto started = clock->sleeps_started();
  relay.send_to_machine(me.id, R"({"type":"blobs"})");
  ASSERT_TRUE(eventually([&] { return clock->sleeps_started() > started && !clock->pending().empty(); }));
  EXPECT_EQ(count("GET", "/v1/machines"), presence);

  // Frames that are not JSON or of another type change nothing.
  relay.send_to_machine(me.id, "not json");
  relay.send_to_machine(me.id, R"({"type":"other"})");
  relay.send_to_machine(me.id, R"({"type":"machines"})");
  ASSERT_TRUE(eventually([&] { return count("GET", "/v1/machines") == presence + 1; }));
}

TEST_F(SessionTest, AQueuedBlobGoesUpWithoutAPingAndWakeSyncPings) {
  start();
  wait_settled();
  queue("note");
  ASSERT_TRUE(eventually([&] { return uploaded("note").size() == 1; }));
  EXPECT_EQ(relay.pings_received(), 0u);

  me.app->wake_sync();
  ASSERT_TRUE(eventually([&] { return relay.pings_received() == 1; }));
  EXPECT_EQ(relay.open_sockets(), 1u);
}

TEST_F(SessionTest, AfterWakeSyncTheRelayHasTenSecondsToAnswer) {
  relay.set_socket_mode(FakeRelay::SocketMode::silent);
  start();
  EXPECT_EQ(clock->next_sleep(), sync::kSilenceLimit);
  me.app->wake_sync();
  clock->wait_for_sleep(sync::kWakePingLimit);
  clock->advance(sync::kWakePingLimit);
  auto ended = bg.outcome();
  ASSERT_TRUE(ended);
  // Whether the clock passed while the ping was still being written or
  // while the next frame was awaited, nothing came within the 10 s.
  EXPECT_TRUE(ended->message() == "the sync socket went silent" || ended->message() == "the sync socket took no ping")
      << ended->message();
}

TEST_F(SessionTest, SilenceEndsTheSession) {
  relay.set_socket_mode(FakeRelay::SocketMode::silent);
  start();
  EXPECT_EQ(clock->skip_sleep(), sync::kSilenceLimit);
  auto ended = bg.outcome();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "the sync socket went silent");
  EXPECT_FALSE(ended->status());
}

TEST_F(SessionTest, ARelayThatOnlyPingsStaysConnected) {
  start();
  wait_settled();
  clock->advance(60s);
  relay.ping_sockets();
  ASSERT_TRUE(eventually([&] { return relay.pongs_received() == 1; }));
  // The old deadline passes; the ping moved it to 70 s after itself.
  clock->advance(11s);
  clock->wait_for_sleep(59s);
  EXPECT_EQ(relay.open_sockets(), 1u);
  clock->advance(59s);
  auto ended = bg.outcome();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->message(), "the sync socket went silent");
}

TEST_F(SessionTest, ReplacingMachineFileEndsTheSessionQuietly) {
  start();
  wait_settled();
  auto other = me.file;
  other.machine_secret = keys::b64(keys::random_key());
  me.app->set_machine(other);
  queue("note");
  EXPECT_FALSE(bg.outcome());
  EXPECT_FALSE(me.app->relay_connected().load());
}

TEST_F(SessionTest, ARefusedUpgradeCarriesItsStatus) {
  relay.refuse_sockets(426);
  start();
  auto ended = bg.outcome();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status(), 426);
}

TEST_F(SessionTest, OutboxAnswersKeepRetryOrDropItems) {
  for (const char* kind : {"a", "b", "c"}) queue(kind);
  relay.fail_matching("PUT", "/v1/blobs", 404, 1, 1);
  std::optional<RelayError> failed;
  const auto log = logged([&] { failed = drain_now(); });
  EXPECT_FALSE(failed);
  EXPECT_TRUE(outbox_rows(me.home->path()).empty());
  EXPECT_EQ(uploaded("a").size(), 1u);
  EXPECT_EQ(uploaded("b").size(), 0u);
  EXPECT_EQ(uploaded("c").size(), 1u);
  EXPECT_NE(log.find("relay rejected blob; dropping"), std::string::npos);
  EXPECT_NE(log.find("kind=b"), std::string::npos);

  const struct {
    int status;
    bool kept;
  } answers[] = {{401, true}, {503, true}, {500, true}, {404, false}, {410, false}, {426, false}, {400, false}};
  for (const auto& a : answers) {
    queue("note");
    relay.fail_matching("PUT", "/v1/blobs", a.status);
    auto e = drain_now();
    EXPECT_EQ(outbox_rows(me.home->path()).size(), a.kept ? 1u : 0u) << a.status;
    EXPECT_EQ(e.has_value(), a.kept) << a.status;
    if (e) { EXPECT_EQ(e->status(), a.status); }
    EXPECT_FALSE(drain_now());
    EXPECT_TRUE(outbox_rows(me.home->path()).empty());
  }
}

TEST_F(SessionTest, AnUnreachableRelayKeepsTheItem) {
  queue("note");
  auto e = relay_error([&] { return sync::drain_outbox(*me.app, "http://127.0.0.1:1", token(), *clock); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->status());
  EXPECT_EQ(outbox_rows(me.home->path()).size(), 1u);
}

TEST_F(SessionTest, BusyAnswersAreAskedAgainAfterASecond) {
  queue("note");
  relay.fail_matching("PUT", "/v1/blobs", 429, 2);
  bg.start(sync::drain_outbox(*me.app, relay.url(), token(), *clock));
  EXPECT_EQ(clock->skip_sleep(), sync::kBusyPause);
  EXPECT_EQ(clock->skip_sleep(), sync::kBusyPause);
  EXPECT_FALSE(bg.outcome());
  EXPECT_EQ(count("PUT", "/v1/blobs"), 3u);
  EXPECT_EQ(uploaded("note").size(), 1u);
  EXPECT_TRUE(outbox_rows(me.home->path()).empty());
}

TEST_F(SessionTest, ARejectedCredentialsBlobIsOwedAgain) {
  for (const char* kind : {"note", "credentials"}) {
    me.app->with_state([](app::State& s) { s.credentials_uploaded = true; });
    queue(kind);
    relay.fail_matching("PUT", "/v1/blobs", 404);
    EXPECT_FALSE(drain_now());
    EXPECT_EQ(me.app->state_copy().credentials_uploaded, std::string(kind) != "credentials") << kind;
    EXPECT_EQ(me.app->store().load_state().credentials_uploaded, std::string(kind) != "credentials") << kind;
  }
}

// A drain that stops part way, in its first batch or a later one, has
// removed exactly the items the relay took, in queue order; the next drain
// sends the others after them. An item refused for good is dropped and the
// rest still go up.
TEST_F(SessionTest, ADrainCutShortRemovesOnlyWhatTheRelayTook) {
  const std::size_t batch = sync::kOutboxBatchItems;
  const struct {
    const char* kind;
    int status;       // the answer to one PUT
    std::size_t at;   // PUTs handled before it
    bool ends_drain;  // else the item is dropped and the drain goes on
  } cases[] = {
      {"first-batch-503", 503, 3, true},
      {"later-batch-401", 401, batch + 5, true},
      {"batch-edge-500", 500, batch, true},
      {"refused-404", 404, batch - 1, false},
      {"refused-first-410", 410, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    const Ids queued = queue_many(c.kind, batch + 8);  // one whole batch and part of the next
    const Ids before(queued.begin(), queued.begin() + c.at);
    const Ids after(queued.begin() + c.at + 1, queued.end());
    relay.fail_matching("PUT", "/v1/blobs", c.status, 1, static_cast<int>(c.at));
    const std::size_t puts_before = count("PUT", "/v1/blobs");
    std::optional<RelayError> failed;
    const auto log = logged([&] { failed = drain_now(); });
    // Uploads already waiting behind the failed or refused one never go
    // out twice, nor after a failure.
    if (c.ends_drain) {
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->status(), c.status);
      EXPECT_EQ(stored_ids(c.kind), before);
      EXPECT_EQ(count("PUT", "/v1/blobs") - puts_before, c.at + 1);
      EXPECT_EQ(queued_ids(), Ids(queued.begin() + c.at, queued.end()));
      EXPECT_FALSE(drain_now());
      EXPECT_EQ(stored_ids(c.kind), queued);
      EXPECT_EQ(count("PUT", "/v1/blobs") - puts_before, queued.size() + 1);
    } else {
      EXPECT_FALSE(failed);
      EXPECT_NE(log.find("relay rejected blob; dropping"), std::string::npos);
      Ids sent = before;
      sent.insert(sent.end(), after.begin(), after.end());
      EXPECT_EQ(stored_ids(c.kind), sent);
      EXPECT_EQ(count("PUT", "/v1/blobs") - puts_before, queued.size());
    }
    EXPECT_TRUE(queued_ids().empty());
  }
}

// A crash between an upload and the removal of its item sends that blob
// again; the relay keeps it once.
TEST_F(SessionTest, AnItemTheRelayHoldsAlreadyIsSentAgainHarmlessly) {
  const Ids queued = queue_many("note", 3);
  const auto rows = outbox_rows(me.home->path());
  FakeRelay::Blob held;
  held.id = rows.front().id;
  held.kind = rows.front().kind;
  held.ciphertext = "AQI";
  held.uploader = me.id;
  relay.seed_blob(account.identity.pubkey(), held);
  EXPECT_FALSE(drain_now());
  EXPECT_EQ(stored_ids("note"), queued);
  EXPECT_TRUE(queued_ids().empty());
}

// A slot overwritten while the drain runs, its upload already handed to
// the HTTP client or still to come: the relay ends with the newer content,
// which goes up after every item queued before it, and nothing stays
// queued.
TEST_F(SessionTest, ASlotOverwrittenDuringTheDrainGoesUpWithItsNewContent) {
  const std::size_t n = sync::kOutboxUploadsAhead + 8;
  for (const std::size_t k : {std::size_t(2), n - 2}) {
    SCOPED_TRACE("slot " + std::to_string(k));
    const std::string prefix = "k" + std::to_string(k) + "-";
    for (std::size_t i = 0; i < n; ++i)
      me.app->push_slot_blob("note", tavrin::app::OutboxSlot{prefix + std::to_string(i), false}, std::nullopt,
                             {std::uint8_t(i)});
    const Ids queued = queued_ids();
    ASSERT_EQ(queued.size(), n);
    const std::vector<std::uint8_t> newer{0xEE, 0xEE};
    // Overwritten as the relay gets its second upload, with the first
    // uploads of the drain handed over ahead of it.
    auto puts = std::make_shared<std::atomic<std::size_t>>(0);
    relay.on_request([&, puts](const FakeRelay::Request& r) {
      if (r.method == "PUT" && r.path == "/v1/blobs" && puts->fetch_add(1) == 1)
        me.app->push_slot_blob("note", tavrin::app::OutboxSlot{prefix + std::to_string(k), false}, std::nullopt,
                               newer);
    });
    const std::size_t puts_before = count("PUT", "/v1/blobs");
    EXPECT_FALSE(drain_now());
    relay.on_request(nullptr);
    EXPECT_TRUE(queued_ids().empty());

    // The uploads of this run, in the order they reached the relay.
    Ids order;
    const auto requests = relay.requests("PUT", "/v1/blobs");
    for (std::size_t i = puts_before; i < requests.size(); ++i)
      order.push_back(tavrin_platform::try_parse_json(requests[i].body).value("id", std::string()));
    std::optional<FakeRelay::Blob> held;
    for (const auto& b : uploaded("note")) {
      if (b.slot == prefix + std::to_string(k)) {
        EXPECT_FALSE(held) << "two blobs in one slot";
        held = b;
      }
    }
    ASSERT_TRUE(held);
    EXPECT_EQ(held->ciphertext, tavrin::keys::b64(newer));
    const auto newest = std::find(order.begin(), order.end(), held->id);
    ASSERT_NE(newest, order.end());
    for (std::size_t i = 0; i < n; ++i) {
      const auto at = std::find(order.begin(), order.end(), queued[i]);
      if (i == k) continue;  // the older content: sent or not, it was replaced
      ASSERT_NE(at, order.end()) << "item " << i << " never went up";
      if (i < k) {
        EXPECT_LT(at, newest) << "item " << i << " went up after the newer content of its successor";
      }
    }
  }
}

// A 429 part way through a batch: the items before it leave the queue
// before the pause, a cancellation during the pause ends the drain without
// waiting it out, and the next drain sends the rest in order.
TEST_F(SessionTest, ABusyPauseFollowsTheRemovalAndEndsOnCancellation) {
  const Ids queued = queue_many("note", 10);
  relay.fail_matching("PUT", "/v1/blobs", 429, 1, 4);
  tavrin_platform::CancellationToken cancel;
  auto ended_by_cancel = std::make_shared<std::atomic<bool>>(false);
  bg.start([](app::App& app, std::string url, std::string token, std::shared_ptr<FakeClock> clock,
              tavrin_platform::CancellationToken cancel,
              std::shared_ptr<std::atomic<bool>> flag) -> tavrin_platform::Task<void> {
    try {
      co_await sync::drain_outbox(app, url, token, *clock, cancel);
    } catch (const tavrin_platform::Cancelled&) {
      flag->store(true);
    }
  }(*me.app, relay.url(), token(), clock, cancel, ended_by_cancel));
  EXPECT_EQ(clock->next_sleep(), sync::kBusyPause);
  EXPECT_EQ(queued_ids(), Ids(queued.begin() + 4, queued.end()));
  cancel.cancel();
  EXPECT_FALSE(bg.outcome());
  EXPECT_TRUE(ended_by_cancel->load());
  EXPECT_EQ(queued_ids(), Ids(queued.begin() + 4, queued.end()));
  EXPECT_EQ(count("PUT", "/v1/blobs"), 5u);

  EXPECT_FALSE(drain_now());
  EXPECT_EQ(stored_ids("note"), queued);
  EXPECT_TRUE(queued_ids().empty());
}

}  // namespace
}  // namespace tavrin_test
