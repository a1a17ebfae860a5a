// Deleting a consumed blob from the fake relay: success, a blob already
// gone, and a Device without a relay.
#include "cli/relay_io/consumed.hpp"

#include <gtest/gtest.h>

#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

// Each test gets its own relay and account, builds a Device on them and runs delete_remote_blob.
// No test looks at a result of that call, so each outcome is judged by two traces: the requests
// the relay recorded and the log text captured around the call.
struct ConsumedBlobTest : ::testing::Test {
  FakeRelay relay;
  Account account;

  // Returns the id the relay stored the blob under, which the test then looks for in the DELETE
  // path.
  std::string held_blob(const DeviceHome& d) { return upload_directed(relay, account, d.id, "job", d.id); }
};

TEST_F(ConsumedBlobTest, DeletesTheBlobQuietly) {
  auto me = make_device(relay, account);
  const std::string id = held_blob(me);
  const std::string logs = logged([&] { run(tavrin::sync::delete_remote_blob(*me.app, id)); });
  EXPECT_TRUE(relay.blobs(account.identity.pubkey()).empty());
  EXPECT_EQ(relay.requests("DELETE", "/v1/blobs/" + id).size(), 1u);
  // This line belongs to a failed delete, so a delete that worked must not write it.
  EXPECT_EQ(logs.find("deleting consumed job blob"), std::string::npos) << logs;
}

TEST_F(ConsumedBlobTest, ABlobAlreadyGoneIsOneDebugLine) {
  auto me = make_device(relay, account);
  const std::string logs = logged([&] { run(tavrin::sync::delete_remote_blob(*me.app, "blob-gone")); });
  const auto asked = relay.requests("DELETE", "/v1/blobs/blob-gone");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].status, 404);
  EXPECT_NE(logs.find("DEBUG"), std::string::npos) << logs;
  EXPECT_NE(logs.find("deleting consumed job blob"), std::string::npos) << logs;
  EXPECT_NE(logs.find("blob-gone"), std::string::npos) << logs;
  // A blob that is already gone is the wanted end state, so the 404 must stay below warning level.
  EXPECT_EQ(logs.find("WARN"), std::string::npos) << logs;
}

TEST_F(ConsumedBlobTest, WithoutARelayNothingIsSent) {
  auto me = make_device(relay, account, {.relay_url = false});
  relay.clear_requests();
  const std::string logs = logged([&] { run(tavrin::sync::delete_remote_blob(*me.app, "blob-1")); });
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(logs.empty()) << logs;
}

TEST_F(ConsumedBlobTest, ATokenFailureIsSilent) {
  // The Device has a relay URL but the relay does not know it, so no token is obtained and the
  // DELETE is never sent.
  auto me = make_device(relay, account, {.on_relay = false});
  relay.clear_requests();
  const std::string logs = logged([&] { run(tavrin::sync::delete_remote_blob(*me.app, "blob-1")); });
  EXPECT_TRUE(relay.requests("DELETE", "/v1/blobs/blob-1").empty());
  EXPECT_EQ(logs.find("deleting consumed job blob"), std::string::npos) << logs;
}

}  // namespace
}  // namespace tavrin_test
