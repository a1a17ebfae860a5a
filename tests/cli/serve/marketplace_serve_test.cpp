// The real executable refreshes marketplace plugins from its built-in
// index before it listens, and answers the marketplace methods.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent/child_process.hpp"
#include "cli/marketplace/index.hpp"
#include "cli/plugins/operations.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace {

using tavrin_agent::child_process::Child;
using tavrin_agent::child_process::SpawnOptions;
using tavrin_platform::Json;

TEST(MarketplaceServe, InstalledPresetsFollowTheBuiltInIndexBeforeTheServerListens) {
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path());
  const tavrin::plugins::Manifest preset = *tavrin::marketplace::bundled().plugin("linear");
  std::string device_id;
  {
    auto app = tavrin_test::load_app(home.path());
    device_id = *app->this_device_id();
    tavrin::plugins::Manifest old = preset;
    old.description = "An older description";
    tavrin::plugins::HttpServer moved;
    moved.url = "https://old.example/mcp";
    old.servers.begin()->second = tavrin::plugins::ServerSpec{moved};
    ASSERT_TRUE(tavrin::plugins::install(*app, old, "marketplace").ok());
  }

  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.program = TAVRIN_BINARY;
  options.args = {"--home", home.path().string(), "--port", "0", "serve", "--ready-stdout"};
  for (const char* name : {"TAVRIN_RELAY_URL", "TAVRIN_DEV", "TAVRIN_DEFAULT_RELAY_URL", "TAVRIN_MARKETPLACE_URL"}) {
    options.env.push_back({name, std::nullopt});
  }
  options.stdout_fd = out[1];
  std::error_code ec;
  auto child = Child::spawn(tavrin_test::runtime().executor(), options, ec);
  ASSERT_TRUE(child) << ec.message();
  ::close(out[1]);
  std::string ready;
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) ready.push_back(c);
  ::close(out[0]);
  const auto port_at = ready.find("\"port\":");
  ASSERT_NE(port_at, std::string::npos) << ready;
  const auto port = static_cast<std::uint16_t>(std::stoi(ready.substr(port_at + 7)));

  // Ready means refreshed: the store on disk already holds the preset.
  EXPECT_EQ(tavrin::plugins::Store::load(home.path()).get("linear")->manifest, preset);

  auto client = tavrin_test::WsClient::connect(port);
  const Json listed = client->call(1, "marketplace", Json{{"query", "linear"}});
  ASSERT_EQ(listed["result"]["plugins"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["plugins"][0]["installed_on"], Json::array({device_id}));
  const Json installed = client->call(2, "plugins.install", Json{{"runner_id", device_id}, {"plugin_id", "notion"}});
  EXPECT_EQ(installed["result"]["status"]["id"], "notion") << installed.dump();

  child->signal(SIGTERM);
  (void)tavrin_test::run_boxed(child->wait_exit());
  child->reap();
}

}  // namespace
