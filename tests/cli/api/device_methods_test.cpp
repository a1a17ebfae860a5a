// "identity.forget", "identity.delete" and "device.unpair" through the
// dispatcher, with real key files and the fake relay.
#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "support/spawned.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

// Runs the dispatched task to its end and folds a failure into an object with an "error" field, so
// success and failure can be compared as plain JSON.
Json call(app::App& a, const std::string& method, Json params = Json::object()) {
  auto outcome = run_boxed(tavrin::api::dispatch(a.shared_from_this(), method, std::move(params)));
  if (!outcome.ok()) return Json{{"error", outcome.message()}};
  return *outcome;
}

// Requires both the identity in memory and the two key files to be gone, because either alone
// could bring the device back.
bool forgotten(const DeviceHome& d) {
  return !d.app->has_identity() && !std::filesystem::exists(d.home->path() / "machine.json") &&
         !std::filesystem::exists(d.home->path() / "identity.json");
}

// A relay URL on which nothing listens any more.
std::string dead_url() {
  // The relay is destroyed on return, while its URL is handed back as a string.
  FakeRelay gone;
  return gone.url();
}

TEST(DeviceMethods, ForgetRevokesThenForgets) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  // Subscribed before the call so that the event it sends can't be missed.
  auto rx = d.app->subscribe();
  EXPECT_EQ(call(*d.app, "identity.forget"), Json(nullptr));
  EXPECT_TRUE(relay.is_revoked(d.id));
  EXPECT_TRUE(forgotten(d));
  auto evs = names(drain(rx));
  EXPECT_NE(std::find(evs.begin(), evs.end(), "identity.changed"), evs.end());
}

TEST(DeviceMethods, ForgetAndOwnUnpairForgetWithTheRelayUnreachable) {
  FakeRelay relay;
  Account account;
  for (const std::string method : {"identity.forget", "device.unpair"}) {
    SCOPED_TRACE(method);
    // Each pass needs a new device, since the previous one has been forgotten.
    auto d = make_device(relay, account);
    // The device is set up against the live relay first and only then pointed at the dead address.
    ASSERT_TRUE(d.app->set_relay_url(dead_url()).ok());
    Json params = method == "device.unpair" ? Json{{"id", d.id}} : Json::object();
    EXPECT_EQ(call(*d.app, method, params), Json(nullptr));
    EXPECT_TRUE(forgotten(d));
  }
}

TEST(DeviceMethods, DeleteDeletesOnTheRelayThenForgets) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  EXPECT_EQ(call(*d.app, "identity.delete"), Json(nullptr));
  EXPECT_EQ(relay.requests("DELETE", "/v1/identity").size(), 1u);
  EXPECT_TRUE(forgotten(d));
}

TEST(DeviceMethods, ARefusedDeleteForgetsNothing) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  // The refusal's own text must reach the caller, and the local keys must outlive it, unlike a
  // forget, which goes ahead without the relay.
  relay.fail_next(403, 1, R"({"error":"not allowed"})");
  EXPECT_EQ(call(*d.app, "identity.delete"), (Json{{"error", "not allowed"}}));
  EXPECT_TRUE(d.app->has_identity());
  EXPECT_TRUE(std::filesystem::exists(d.home->path() / "machine.json"));
  EXPECT_TRUE(std::filesystem::exists(d.home->path() / "identity.json"));
}

TEST(DeviceMethods, DeleteWithoutARelaySucceedsAtOnce) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account, {.relay_url = false});
  // Leaving out the URL is not enough if a default still supplies one.
  if (d.app->relay_url()) GTEST_SKIP() << "a built-in relay is configured";
  EXPECT_EQ(call(*d.app, "identity.delete"), Json(nullptr));
  EXPECT_TRUE(forgotten(d));
}

TEST(DeviceMethods, UnpairAnotherDevice) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  auto other = keys::Machine::generate();
  relay.add_machine(account.identity.pubkey(), account.identity.box_pubkey(), other.pubkey(), other.box_pubkey());
  // The other device has to be known in two places: the relay, where it is revoked, and the local
  // state, from which it is dropped.
  d.app->with_state([&](app::State& s) { s.devices.push_back(device_record(other.pubkey(), "other")); });

  EXPECT_EQ(call(*d.app, "device.unpair", Json::object()), (Json{{"error", "missing id"}}));
  EXPECT_EQ(call(*d.app, "device.unpair", Json{{"id", other.pubkey()}}), Json(nullptr));
  EXPECT_TRUE(relay.is_revoked(other.pubkey()));
  EXPECT_FALSE(d.app->device(other.pubkey()));
  // Only unpairing the device's own id forgets the identity.
  EXPECT_TRUE(d.app->has_identity());
}

}  // namespace
}  // namespace tavrin_test
