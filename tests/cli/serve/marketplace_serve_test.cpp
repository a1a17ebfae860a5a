// The real executable refreshes marketplace plugins from its built-in
// index before it listens, and answers the marketplace methods.
#include <signal.h>

#include <gtest/gtest.h>

#include "cli/marketplace/index.hpp"
#include "cli/plugin_store/operations.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace {

using tavrin_platform::Json;

TEST(MarketplaceServe, InstalledPresetsFollowTheBuiltInIndexBeforeTheServerListens) {
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path());
  // `preset` stays untouched as the expected value, while the older version below is built from a
  // copy of it.
  const tavrin::plugins::Manifest preset = *tavrin::marketplace::bundled().plugin("linear");
  std::string device_id;
  {
    // The App lives only in this block, so it has let go of the home before the daemon opens the
    // same directory.
    auto app = tavrin_test::load_app(home.path());
    device_id = *app->this_device_id();
    tavrin::plugins::Manifest old = preset;
    old.description = "An older description";
    tavrin::plugins::HttpServer moved;
    moved.url = "https://old.example/mcp";
    // The old copy differs from the preset in its description and its first server, so the
    // comparison after start-up passes only if the refresh replaced both.
    old.servers.begin()->second = tavrin::plugins::ServerSpec{moved};
    ASSERT_TRUE(tavrin::plugins::install(*app, old, "marketplace").ok());
  }

  tavrin_test::TavrinProcess serve(tavrin_test::serve_args(home.path(), "0"));
  const auto port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;

  // Ready means refreshed: the store on disk already holds the preset.
  EXPECT_EQ(tavrin::plugins::Store::load(home.path()).get("linear")->manifest, preset);

  auto client = tavrin_test::WsClient::connect(port);
  const Json listed = client->call(1, "marketplace", Json{{"query", "linear"}});
  ASSERT_EQ(listed["result"]["plugins"].size(), 1u) << listed.dump();
  EXPECT_EQ(listed["result"]["plugins"][0]["installed_on"], Json::array({device_id}));
  // Only an id is sent, with no manifest, so the daemon has to find "notion" in its own index.
  const Json installed = client->call(2, "plugins.install", Json{{"runner_id", device_id}, {"plugin_id", "notion"}});
  EXPECT_EQ(installed["result"]["status"]["id"], "notion") << installed.dump();

  serve.child->signal(SIGTERM);
  serve.wait();
}

}  // namespace
