// Presence from the relay's machine list, losing the relay, and unpairing
// another Device, against the fake relay.
#include "cli/sync/presence.hpp"

#include <gtest/gtest.h>

#include "cli/relay_io/registration.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace sync = tavrin::sync;
using tavrin_platform::Task;

// The public half of a machine as the roster needs it. The private keys are dropped, so a test
// acts as this Device through tokens that the fake relay issues for its id.
struct Other {
  std::string id;
  std::string box;
};

// Adds the machine under the same account as me, which puts it in the machine list that
// refresh_presence reads. A Device made by Machine::generate alone stays unlisted.
Other other_on_relay(FakeRelay& relay, const Account& account) {
  auto m = keys::Machine::generate();
  relay.add_machine(account.identity.pubkey(), account.identity.box_pubkey(), m.pubkey(), m.box_pubkey());
  return {m.pubkey(), m.box_pubkey()};
}

// Only the job id differs between turns; the tests look turns up by it in known_turns.
model::LiveTurn turn(const std::string& job) {
  model::LiveTurn t;
  t.job_id = job;
  t.chat_id = "chat-1";
  t.bot_id = "bot-1";
  return t;
}

struct PresenceTest : ::testing::Test {
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);
  Other b = other_on_relay(relay, account);

  // Replaces the whole Device list, with me first, and saves it, so that saved() starts out equal
  // to memory. Seen times, online marks and turns are not touched; tests set those afterwards.
  void roster(std::vector<model::Device> others) {
    me.app->with_state([&](app::State& s) {
      s.devices = {device_record(me.id, "me", me.box)};
      for (auto& d : others) s.devices.push_back(d);
    });
    me.app->save_state_now();
  }
  void refresh() {
    // Taken straight from the fake relay, not through the App's sign-in, so a reply set with
    // fail_next goes to the machine list request.
    const std::string token = relay.issue_token(me.id);
    auto e = relay_error([&] { return sync::refresh_presence(*me.app, relay.url(), token); });
    EXPECT_FALSE(e) << (e ? e->message() : "");
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (auto& d : me.app->state_copy().devices) out.push_back(d.id);
    return out;
  }
  // Reads the state back from the store. Comparing it with state_copy() tells a change that was
  // written from one that is only in memory.
  app::State saved() { return me.app->store().load_state(); }
};

TEST_F(PresenceTest, OnlineChangesAnnounceWithoutSavingAndARepeatSaysNothing) {
  roster({device_record(b.id, "b", b.box)});
  tavrin::relay::RelayClient client;
  std::optional<tavrin::relay::SyncSocket> socket;
  const std::string b_token = relay.issue_token(b.id);
  const std::string url = relay.url();
  // The open socket is what makes b online for the relay, so it has to stay open across both
  // refreshes. The lambda object lives until run returns, which keeps its captures valid while the
  // coroutine is suspended.
  run([&]() -> Task<void> { socket.emplace(co_await client.sync_socket(url, b_token)); }());
  // Subscribed after the setup, so the receiver holds only what the refreshes announce.
  auto rx = me.app->subscribe();

  refresh();
  EXPECT_TRUE(me.app->device_is_online(b.id));
  EXPECT_EQ(me.app->state_copy().listed_online, std::set<std::string>{b.id});
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"roster.changed"});
  EXPECT_EQ(saved().device_seen.count(b.id), 0u);  // not saved

  refresh();
  EXPECT_TRUE(drain(rx).empty());
  run(socket->close());
}

TEST_F(PresenceTest, AnUnlistedDeviceGoesWithItsSeenTimeAndTurns) {
  // This key is never added to the relay, so the machine list lacks it while the roster has it.
  const std::string gone = keys::Machine::generate().pubkey();
  roster({device_record(b.id, "b", b.box), device_record(gone, "gone")});
  me.app->with_state([&](app::State& s) { s.device_seen[gone] = 5; });
  // Unlike the seen time set above, the turns are written to the store at once, as the next check
  // shows. The refresh therefore has to remove them from both memory and store.
  me.app->set_device_turns(gone, {turn("job-1")});
  ASSERT_EQ(saved().device_turns.count(gone), 1u);
  auto rx = me.app->subscribe();

  refresh();
  EXPECT_EQ(ids(), (std::vector<std::string>{me.id, b.id}));
  auto s = me.app->state_copy();
  EXPECT_EQ(s.device_seen.count(gone), 0u);
  // b has no open socket and no seen time before the refresh, so being listed is enough to get
  // one.
  EXPECT_EQ(s.device_seen.count(b.id), 1u);
  EXPECT_EQ(s.device_turns.count(gone), 0u);
  auto stored = saved();
  EXPECT_EQ(stored.device_turns.count(gone), 0u);
  EXPECT_EQ(stored.devices.size(), 2u);
  auto evs = names(drain(rx));
  // Looks for the one event instead of comparing the whole list, because dropping the Device's
  // turns may announce more.
  EXPECT_NE(std::find(evs.begin(), evs.end(), "roster.changed"), evs.end());
}

TEST_F(PresenceTest, AReplyWithoutMachinesLeavesOnlyThisDevice) {
  roster({device_record(b.id, "b", b.box)});
  // A successful reply without a machine list counts as an empty list: b is dropped, while this
  // Device stays although the reply does not name it.
  relay.fail_next(200, 1, R"({"now":1})");
  refresh();
  EXPECT_EQ(ids(), std::vector<std::string>{me.id});
}

TEST_F(PresenceTest, BoxKeysAreFilledButNeverOverwritten) {
  Other c = other_on_relay(relay, account);
  // b starts without a box key and gets the relay's. The key of c differs from the one the relay
  // lists, and the local one wins.
  roster({device_record(b.id, "b", ""), device_record(c.id, "c", "kept-key")});
  refresh();
  EXPECT_EQ(me.app->device(b.id)->box_pubkey, b.box);
  EXPECT_EQ(me.app->device(c.id)->box_pubkey, "kept-key");
}

TEST_F(PresenceTest, LosingTheRelayKeepsReportedTurns) {
  roster({device_record(b.id, "b", b.box)});
  // Both sets are filled by hand, as if b had been seen online, so no socket or refresh is needed
  // here.
  me.app->with_state([&](app::State& s) {
    s.online = {b.id};
    s.listed_online = {b.id};
  });
  me.app->set_device_turns(b.id, {turn("job-2")});
  ASSERT_EQ(me.app->known_turns().count("job-2"), 1u);
  me.app->relay_connected().store(true);
  auto rx = me.app->subscribe();

  // True only for the call that finds the relay connected. The second call below gives false and
  // announces nothing, so calling it repeatedly is harmless.
  EXPECT_TRUE(sync::disconnected(*me.app));
  EXPECT_FALSE(me.app->device_is_online(b.id));
  // Only b's online mark goes; the turn it reported stays known until something else removes it.
  EXPECT_EQ(me.app->known_turns().count("job-2"), 1u);
  EXPECT_EQ(names(drain(rx)), (std::vector<std::string>{"relay.status", "roster.changed"}));

  EXPECT_FALSE(sync::disconnected(*me.app));
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(PresenceTest, UnpairingRemovesTheDevice) {
  const std::string gone = keys::Machine::generate().pubkey();  // unknown to the relay: 404
  roster({device_record(b.id, "b", b.box), device_record(gone, "gone")});
  me.app->with_state([&](app::State& s) {
    for (const std::string& id : {b.id, gone}) {
      s.device_seen[id] = 9;
      s.online.insert(id);
      s.listed_online.insert(id);
    }
  });
  me.app->set_device_turns(b.id, {turn("job-3")});

  // The relay revokes b but answers 404 for the other. Both calls succeed, so a Device the relay
  // no longer knows can still be taken off the roster.
  for (const auto& id : {b.id, gone}) {
    auto r = run(sync::unpair_device(*me.app, id));
    EXPECT_TRUE(r.ok()) << r.message();
  }
  EXPECT_TRUE(relay.is_revoked(b.id));
  EXPECT_EQ(ids(), std::vector<std::string>{me.id});
  auto s = me.app->state_copy();
  // A seen time for this Device itself is allowed to remain; one for either removed Device is not.
  EXPECT_TRUE(s.device_seen.empty() || (s.device_seen.size() == 1 && s.device_seen.count(me.id)));
  EXPECT_TRUE(s.online.empty());
  EXPECT_TRUE(s.listed_online.empty());
  EXPECT_EQ(me.app->known_turns().count("job-3"), 0u);
  EXPECT_EQ(saved().devices.size(), 1u);
}

TEST_F(PresenceTest, ARefusedUnpairingChangesNothing) {
  roster({device_record(b.id, "b", b.box)});
  run(sync::token_or_register(*me.app, relay.url()));  // signed in: the next request is the revocation
  relay.fail_next(503, 1, R"({"error":"relay is resting"})");
  // The roster changes only once the relay has accepted the revocation. On a refusal b stays on
  // it, and the relay's error text becomes the result's message.
  auto r = run(sync::unpair_device(*me.app, b.id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "relay is resting");
  EXPECT_EQ(ids(), (std::vector<std::string>{me.id, b.id}));
  EXPECT_FALSE(relay.is_revoked(b.id));
}

TEST_F(PresenceTest, UnpairingErrorTextsNameNoAddressOrKey) {
  roster({device_record(b.id, "b", b.box)});
  {
    // A port nobody listens on any more.
    FakeRelay closed;
    // The URL outlives the relay behind it, which closes at the end of this block, so the
    // unpairing below fails to connect.
    ASSERT_TRUE(me.app->set_relay_url(closed.url()).ok());
  }
  auto unreachable = run(sync::unpair_device(*me.app, b.id));
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.message().find("127.0.0.1"), std::string::npos) << unreachable.message();
  EXPECT_EQ(unreachable.message().find(me.id), std::string::npos);
  EXPECT_EQ(unreachable.message().find(b.id), std::string::npos);
  EXPECT_EQ(ids().size(), 2u);

  auto no_relay = make_device(relay, account, {.relay_url = false});
  if (!no_relay.app->relay_url()) {
    auto r = run(sync::unpair_device(*no_relay.app, b.id));
    EXPECT_EQ(r.message(), "Set a relay URL first.");
  }

  TempDir empty;
  auto bare = load_app(empty.path());
  // The relay URL is set so that the call gets past that check and stops at the missing identity.
  ASSERT_TRUE(bare->set_relay_url(relay.url()).ok());
  auto r = run(sync::unpair_device(*bare, b.id));
  EXPECT_EQ(r.message(), "No identity on this Device");
}

}  // namespace
}  // namespace tavrin_test
