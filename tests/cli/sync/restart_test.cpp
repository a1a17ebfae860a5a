// A serving process killed in the middle of its uploads, and the next one
// that sends what was left: the outbox and the queued deletes survive.
#include <signal.h>

#include <gtest/gtest.h>

#include <set>

#include "support/tavrin_process.hpp"
#include "tests/cli/sync/background.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;

TEST(SyncRestart, AKilledProcessLeavesItsOutboxAndDeletesForTheNext) {
  FakeRelay relay;
  Account account;
  DeviceHome me = make_device(relay, account);
  const auto home = me.home->path();
  std::set<std::string> queued;
  // Nothing serves this home yet, so the 30 blobs wait in the outbox. The ids are kept to find
  // them on the relay later.
  for (int i = 0; i < 30; ++i) queued.insert(me.app->push_blob("note", std::nullopt, {std::uint8_t(i)}));
  me.app->with_state([](app::State& s) {
    s.group_deletes = {"g-one", "g-two"};
    s.blob_deletes = {"att-0123456789ab"};
  });
  me.app->save_state_now();
  // The App lets go of the home, after saving, before another process opens it.
  me.app.reset();

  ProcessOptions options;
  options.env = {{"TAVRIN_RELAY_URL", relay.url()}};
  options.discard_stderr = true;
  // Slows each answer so that the kill lands in the middle: it comes after 3 uploads have been
  // asked for, with most of the 30 still to send.
  relay.set_delay(50ms);
  {
    TavrinProcess first(serve_args(home, "0"), options);
    ASSERT_NE(first.ready_port(), 0);
    ASSERT_TRUE(eventually([&] { return relay.requests("PUT", "/v1/blobs").size() >= 3; }));
    // SIGKILL cannot be caught, so the process gets no chance to save on its way out.
    first.child->signal(SIGKILL);
    first.wait();
  }
  relay.set_delay(0ms);
  auto stored = [&] {
    // A set, so a blob sent by both processes counts once.
    std::set<std::string> ids;
    for (auto& b : relay.blobs(account.identity.pubkey())) ids.insert(b.id);
    return ids;
  };

  TavrinProcess second(serve_args(home, "0"), options);
  ASSERT_NE(second.ready_port(), 0);
  ASSERT_TRUE(eventually([&] {
    const auto ids = stored();
    for (const auto& id : queued)
      if (!ids.count(id)) return false;
    // The relay's requests are not cleared between the processes, so exactly one delete is
    // expected from the two together.
    return relay.requests("DELETE", "/v1/groups/g-two").size() == 1 &&
           relay.requests("DELETE", "/v1/blobs/att-0123456789ab").size() == 1;
  }));
  EXPECT_EQ(relay.requests("DELETE", "/v1/groups/g-one").size(), 1u);
}

}  // namespace
}  // namespace tavrin_test
