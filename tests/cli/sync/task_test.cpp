// The sync task on a fake clock against the fake relay: back-off and its
// reset, 401 chains, the update-required state, wakes, unpairing, and the
// flush of the one-shot commands.
#include "cli/sync/task.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/sync/session.hpp"
#include "tests/cli/sync/background.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;
namespace sync = tavrin::sync;
using namespace std::chrono_literals;

// Pins the wait after each count of failures: 2, 4, 8 and 16 s, then 32 s from the fifth on. The
// count of 4000000000 stands for a relay that stays away; two to that power fits no integer, so
// the cap must hold without computing it.
TEST(SyncBackoff, DoublesToThirtyTwoSecondsAndWaitsLongForANewerClient) {
  const std::uint32_t failures[] = {1, 2, 3, 4, 5, 6, 7, 4000000000u};
  const int seconds[] = {2, 4, 8, 16, 32, 32, 32, 32};
  for (std::size_t i = 0; i < std::size(failures); ++i)
    EXPECT_EQ(sync::backoff_delay(failures[i], false), std::chrono::seconds(seconds[i])) << failures[i];
  // With the newer-client flag set, one failure already gives 900 s instead of 2 s.
  EXPECT_EQ(sync::backoff_delay(1, true), 900s);
}

// Runs the sync task in the background on the fake clock. A test changes how the relay answers,
// waits until the task is parked on a sleep, reads that sleep and then skips it, so no back-off is
// waited out in real time.
struct TaskTest : OnFakeClock {

  void start() { bg.start(sync::run(me.app, clock)); }
  // Counts connection attempts, since refused upgrades are in the relay's list too.
  std::size_t upgrades() { return relay.requests("GET", "/v1/sync").size(); }
  // The next back-off: its length without the jitter, which must be under
  // a second.
  std::chrono::seconds next_backoff() {
    // A connected session may have sleeps of its own, so a parked sleep counts as a back-off only
    // once the app is disconnected.
    EXPECT_TRUE(eventually([&] { return !me.app->relay_connected().load() && !clock->pending().empty(); }));
    const auto left = clock->next_sleep();
    // The cast cuts toward zero: 2.4 s gives 2 s. A jitter of 1.2 s on a 2 s back-off would give 3
    // s and fail the caller's comparison.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(left);
    EXPECT_LT(left - whole, 1s);
    return whole;
  }
  void wait_connected() {
    // Both ends are asked, because the relay can have the socket open before the app has set its
    // flag.
    ASSERT_TRUE(eventually([&] { return relay.open_sockets() == 1 && me.app->relay_connected().load(); }));
  }
};

TEST_F(TaskTest, FailuresBackOffAndASuccessResetsTheCount) {
  relay.refuse_sockets(503);
  start();
  // Each pass reads the sleep after one more 503 and then ends it, so failures one to five give 2
  // to 32 s. The sixth, below, stays at 32 s.
  for (int expected : {2, 4, 8, 16, 32}) {
    EXPECT_EQ(next_backoff(), std::chrono::seconds(expected));
    clock->skip_sleep();
  }
  EXPECT_EQ(next_backoff(), 32s);
  auto problem = me.app->relay_problem();
  ASSERT_TRUE(problem);
  EXPECT_NE(problem->message.find("503"), std::string::npos);
  EXPECT_FALSE(problem->unknown_machine);

  relay.refuse_sockets(std::nullopt);
  clock->skip_sleep();
  wait_connected();
  EXPECT_FALSE(me.app->relay_problem());

  // A connected session that breaks records no problem; only a session
  // that ends well starts the count again.
  relay.refuse_sockets(503);
  // The refusal is set before the sockets drop, so that a reconnect can't find a willing relay.
  relay.drop_sockets();
  // Waiting for exactly one sleep makes sure the broken session's own timers are gone and only the
  // back-off is left to read.
  ASSERT_TRUE(eventually([&] { return !me.app->relay_connected().load() && clock->pending().size() == 1; }));
  // Still 32 s and not 2 s: connecting alone did not reset the count. No problem is recorded, as
  // this sleep follows the break itself and not a new 503.
  EXPECT_EQ(next_backoff(), 32s);
  EXPECT_FALSE(me.app->relay_problem());
  // Without a relay URL the task sleeps for kNoRelayWait. Letting one such wait run out, and
  // seeing the next begin, gives the session that ends well and resets the count.
  ASSERT_TRUE(me.app->set_relay_url(std::nullopt).ok());
  clock->wait_for_sleep(sync::kNoRelayWait);
  clock->advance(sync::kNoRelayWait);
  clock->wait_for_sleep(sync::kNoRelayWait);
  ASSERT_TRUE(me.app->set_relay_url(relay.url()).ok());
  // The new problem must be awaited first: the app is disconnected here too, so next_backoff()
  // could otherwise read the kNoRelayWait sleep.
  ASSERT_TRUE(eventually([&] { return me.app->relay_problem().has_value(); }));
  EXPECT_EQ(next_backoff(), 2s);
}

TEST_F(TaskTest, OneRefusedSignInIsRetriedAtOnceAndASecondWaits) {
  relay.refuse_sockets(401);
  start();
  EXPECT_EQ(next_backoff(), 2s);
  // Two upgrades before the first sleep: the first 401 was retried without a wait, and the second
  // counted as failure one, hence 2 s.
  EXPECT_EQ(upgrades(), 2u);
  EXPECT_FALSE(me.app->relay_problem());

  // Once connected, a 401 ending the session is always retried at once.
  relay.refuse_sockets(std::nullopt);
  clock->skip_sleep();
  wait_connected();
  const auto before = upgrades();
  relay.fail_matching("PUT", "/v1/blobs", 401);
  me.app->push_blob("note", std::nullopt, {1});
  // The clock is not moved here, so the one new upgrade can't come from a back-off running out.
  ASSERT_TRUE(eventually([&] { return upgrades() == before + 1 && relay.open_sockets() == 1; }));
  const auto parked = clock->pending();
  // An ordinary back-off is at most 32 s plus its jitter, so a sleep above 60 s belongs to the
  // connected session.
  EXPECT_TRUE(parked.empty() || parked.front() > 60s);
}

TEST_F(TaskTest, ANewerClientIsAskedForOnceAndRetriedAfterFifteenMinutes) {
  // Subscribed before the task starts, so that the first status event is not missed.
  auto rx = me.app->subscribe();
  relay.refuse_sockets(426);
  start();
  EXPECT_EQ(next_backoff(), 900s);
  EXPECT_TRUE(me.app->relay_update_required().load());
  clock->skip_sleep();
  // A second 426 waits the same 900 s; this wait does not double.
  EXPECT_EQ(next_backoff(), 900s);
  int shown = 0;
  for (auto& e : drain(rx))
    if (auto* s = std::get_if<events::RelayStatus>(&e.value)) shown += s->update_required ? 1 : 0;
  EXPECT_EQ(shown, 1);

  // A connection clears it.
  relay.refuse_sockets(std::nullopt);
  clock->skip_sleep();
  wait_connected();
  EXPECT_FALSE(me.app->relay_update_required().load());
}

TEST_F(TaskTest, AQueuedBlobEndsABackOff) {
  relay.refuse_sockets(503);
  start();
  EXPECT_EQ(next_backoff(), 2s);
  const auto before = upgrades();
  me.app->push_blob("note", std::nullopt, {1});
  // Nothing skips the 2 s sleep, so only the queued blob can have ended it.
  ASSERT_TRUE(eventually([&] { return upgrades() == before + 1; }));
}

TEST_F(TaskTest, AFailureAfterWakeSyncRetriesAtOnceWithoutCounting) {
  start();
  wait_connected();
  // Set before the wake and the drop, so that the session started next is the one that meets it.
  relay.set_socket_mode(FakeRelay::SocketMode::drop);
  me.app->wake_sync();
  relay.drop_sockets();
  // The next session starts at once, is dropped, and only then backs off
  // for the first time.
  // One copy per look: the task may take a sleep between two calls.
  ASSERT_TRUE(eventually([&] {
    const auto parked = clock->pending();
    return !parked.empty() && parked.front() < 60s;
  }));
  // Two sessions have broken by now, yet the wait is that of a first failure: the one after the
  // wake was not counted.
  EXPECT_EQ(next_backoff(), 2s);
  EXPECT_GE(upgrades(), 2u);
}

TEST_F(TaskTest, ARevokedMachineLeavesTheIdentityWithItsKeysSetAside) {
  const fs::path home = me.home->path();
  relay.revoke(me.id);
  const std::string log = logged([&] {
    start();
    // No machine.json any more: the next session polls for one.
    EXPECT_EQ(clock->next_sleep(), sync::kMachinePoll);
  });
  EXPECT_NE(log.find("this Device was unpaired; forgetting the identity"), std::string::npos);
  EXPECT_FALSE(fs::exists(home / "identity.json"));
  EXPECT_FALSE(fs::exists(home / "machine.json"));
  EXPECT_FALSE(me.app->machine_file());
  std::vector<fs::path> aside;
  for (auto& entry : fs::directory_iterator(home))
    if (entry.path().filename().string().rfind("revoked-", 0) == 0) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::exists(aside[0] / "identity.json"));
  EXPECT_TRUE(fs::exists(aside[0] / "machine.json"));
  struct stat st {};
  ASSERT_EQ(::stat(aside[0].c_str(), &st), 0);
  // The folder holds the identity and machine files, so only its owner may enter it. The mask
  // removes the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(TaskTest, A410FromOneRouteIsAnOrdinaryFailure) {
  start();
  wait_connected();
  me.app->with_state([](app::State& s) { s.group_deletes = {"g-1"}; });
  relay.fail_matching("DELETE", "/v1/groups/", 410);
  me.app->push_blob("note", std::nullopt, {1});
  // The 410 counts as failure one. It came from the group route, so it must not be taken for an
  // unpairing, and the delete stays queued for a later session.
  EXPECT_EQ(next_backoff(), 2s);
  EXPECT_TRUE(fs::exists(me.home->path() / "identity.json"));
  EXPECT_TRUE(fs::exists(me.home->path() / "machine.json"));
  EXPECT_TRUE(me.app->machine_file());
  EXPECT_EQ(me.app->state_copy().group_deletes, std::vector<std::string>{"g-1"});
}

TEST_F(TaskTest, AnUnknownMachineOnAPairedDeviceIsShownAsSuch) {
  DeviceHome paired = make_device(relay, account, {.holds_identity = false, .on_relay = false}, "paired");
  bg.start(sync::run(paired.app, clock));
  EXPECT_EQ(next_backoff(), 2s);
  auto problem = paired.app->relay_problem();
  ASSERT_TRUE(problem);
  EXPECT_TRUE(problem->unknown_machine);
  // The task uses the app of a local device, which is destroyed at the end of this test, before
  // the fixture's members. It has to stop first.
  bg.stop();
}

TEST_F(TaskTest, FlushEndsWithinItsLimitAndLeavesTheRestQueued) {
  for (int i = 0; i < 40; ++i) me.app->push_blob("note", std::nullopt, {std::uint8_t(i)});
  relay.set_delay(100ms);
  run(sync::flush_outbox_once(me.app, 1s));
  relay.set_delay(0ms);
  const auto left = outbox_rows(me.home->path()).size();
  EXPECT_GT(left, 0u);
  std::size_t up = 0;
  for (auto& b : relay.blobs(account.identity.pubkey())) up += b.kind == "note" ? 1 : 0;
  EXPECT_LT(up, 40u);
  // A blob that reached the relay but whose answer missed the limit is counted on both sides, so
  // the sum may exceed 40. Below 40, a blob would have been lost.
  EXPECT_GE(up + left, 40u);
}

TEST_F(TaskTest, FlushWithoutARelayReturnsAtOnce) {
  ASSERT_TRUE(me.app->set_relay_url(std::nullopt).ok());
  run(sync::flush_outbox_once(me.app), 5s);
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace tavrin_test
