// "identity.forget" and "device.unpair" over the WebSocket of a real
// `tavrin serve` on a home with real key files, against the fake relay.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

#include "agent/child_process.hpp"
#include "support/spawned.hpp"
#include "support/ws_client.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_agent::child_process::Child;
using tavrin_agent::child_process::SpawnOptions;
using tavrin_platform::Json;

struct Serve {
  int out[2] = {-1, -1};
  std::shared_ptr<Child> child;
  explicit Serve(const std::filesystem::path& home) {
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    SpawnOptions o;
    o.program = TAVRIN_BINARY;
    o.args = {"--home", home.string(), "--port", "0", "serve", "--ready-stdout"};
    o.env.push_back({"TAVRIN_RELAY_URL", std::nullopt});
    o.env.push_back({"TAVRIN_DEV", std::nullopt});
    o.env.push_back({"TAVRIN_DEFAULT_RELAY_URL", std::nullopt});
    o.stdout_fd = out[1];
    std::error_code ec;
    child = Child::spawn(runtime().executor(), o, ec);
    ::close(out[1]);
    if (!child) throw std::runtime_error("cannot start serve: " + ec.message());
  }
  ~Serve() {
    child->signal(SIGKILL);
    run_boxed(child->wait_exit());
    child->reap();
    ::close(out[0]);
  }
  std::uint16_t port() {
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    std::smatch m;
    if (!std::regex_match(line, m, std::regex(R"(\{"event":"ready","port":(\d+)\})"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1].str()));
  }
};

// The reply to one request, skipping the events sent meanwhile.
std::string reply(WsClient& client, int id, const std::string& method, Json params = nullptr) {
  client.send_text(Json{{"id", id}, {"method", method}, {"params", params}}.dump());
  while (auto text = client.read_text()) {
    Json frame = tavrin_platform::parse_json(*text);
    if (frame.contains("id")) return frame.dump();
  }
  return "closed";
}

TEST(DeviceMethodsServe, UnpairAndForgetOverTheSocket) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  auto other = keys::Machine::generate();
  relay.add_machine(account.identity.pubkey(), account.identity.box_pubkey(), other.pubkey(), other.box_pubkey());
  d.app.reset();  // the served process owns the home now

  Serve serve(d.home->path());
  const auto port = serve.port();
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
