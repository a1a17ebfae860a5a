// "identity.forget" and "device.unpair" over the WebSocket of a real
// `tavrin serve` on a home with real key files, against the fake relay.
#include <gtest/gtest.h>

#include "support/tavrin_process.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

// The reply to one request, skipping the events sent meanwhile.
std::string reply(WsClient& client, int id, const std::string& method, Json params = nullptr) {
  std::vector<Json> events;
  return request(client, id, method, params, events).dump();
}

TEST(DeviceMethodsServe, UnpairAndForgetOverTheSocket) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  auto other = keys::Machine::generate();
  relay.add_machine(account.identity.pubkey(), account.identity.box_pubkey(), other.pubkey(), other.box_pubkey());
  d.app.reset();  // the served process owns the home now

  TavrinProcess serve(serve_args(d.home->path(), "0"));
  const auto port = serve.ready_port();
  ASSERT_NE(port, 0);
  auto client = WsClient::connect(port);
  EXPECT_EQ(reply(*client, 1, "device.unpair", Json{{"id", other.pubkey()}}), R"({"id":1,"result":null})");
  EXPECT_TRUE(relay.is_revoked(other.pubkey()));
  EXPECT_EQ(reply(*client, 2, "identity.forget"), R"({"id":2,"result":null})");
  EXPECT_TRUE(relay.is_revoked(d.id));
  EXPECT_FALSE(std::filesystem::exists(d.home->path() / "machine.json"));
}

}  // namespace
}  // namespace tavrin_test
