// "marketplace" and "plugins.install" through the dispatcher, on an App
// loaded from a real data directory with the built-in index.
#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/api/marketplace_entries.hpp"
#include "cli/app/app.hpp"
#include "cli/marketplace/index.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace {

using tavrin::api::Outcome;
using tavrin_platform::Json;
namespace model = tavrin::model;

// The built_in index is read without going through the App and serves as the expected value for
// the replies. The App is declared after its directory, so it is loaded from one that exists and
// released before that goes away.
class MarketplaceMethods : public ::testing::Test {
 protected:
  void SetUp() override { env.unset("TAVRIN_MARKETPLACE_URL").unset("TAVRIN_RELAY_URL"); }

  Json call(const std::string& method, Json params = nullptr) {
    Outcome outcome = tavrin_test::run_boxed(tavrin::api::dispatch(app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }
  // Gives the directory an identity and returns its Device id. The App is replaced, so anything a
  // test put into the old one's memory has to be set up after this call.
  std::string with_device() {
    tavrin_test::write_machine(dir.path());
    app.reset();
    app = tavrin_test::load_app(dir.path());
    return *app->this_device_id();
  }
  std::optional<std::string> source_of(const std::string& id) {
    // The source is copied out inside the callback, so no pointer into the store is used after it.
    // The return type is spelled out because the optional and nullopt have no common type to
    // deduce. An empty result means the plugin is not installed.
    return app->with_plugins([&](tavrin::plugins::Store& s) -> std::optional<std::string> {
      const auto* entry = s.get(id);
      return entry ? std::optional(entry->source) : std::nullopt;
    });
  }

  tavrin_test::EnvGuard env;
  tavrin_test::TempDir dir;
  std::shared_ptr<tavrin::app::App> app = tavrin_test::load_app(dir.path());
  const tavrin::marketplace::Index built_in = tavrin::marketplace::bundled();
};

model::PluginStatus status_of(const std::string& id) {
  model::PluginStatus s;
  s.id = id;
  return s;
}

std::vector<std::string> ids(const Json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e["id"].get<std::string>());
  return out;
}

TEST_F(MarketplaceMethods, WithoutAQueryEveryEntryInIndexOrder) {
  for (const Json& params : {Json(nullptr), Json::object(), Json{{"query", ""}}, Json{{"query", 4}}}) {
    const Json out = call("marketplace", params);
    // The sizes are asserted first because the loops below index the reply by position, and
    // reading past the end of a const Json array is undefined.
    ASSERT_EQ(out["plugins"].size(), built_in.plugins.size()) << out.dump();
    ASSERT_EQ(out["bots"].size(), built_in.bots.size());
    for (std::size_t i = 0; i < built_in.plugins.size(); ++i) EXPECT_EQ(out["plugins"][i]["id"], built_in.plugins[i].id);
    for (std::size_t i = 0; i < built_in.bots.size(); ++i) EXPECT_EQ(out["bots"][i]["id"], built_in.bots[i].id);
  }
}

TEST_F(MarketplaceMethods, SearchGoesThroughTagsInAnyCase) {
  // Neither the capitals nor the three spaces between the words keep the query from finding its
  // one plugin.
  const Json out = call("marketplace", Json{{"query", "PULL   Requests"}});
  EXPECT_EQ(ids(out["plugins"]), std::vector<std::string>{"github"});
  const Json briefing = call("marketplace", Json{{"query", "MORNING"}});
  EXPECT_EQ(ids(briefing["bots"]), std::vector<std::string>{"morning-briefing"});
  EXPECT_TRUE(call("marketplace", Json{{"query", "nothing-matches-this"}})["plugins"].empty());
}

TEST_F(MarketplaceMethods, EntriesTellWhereEachPluginIsInstalled) {
  // The Devices are written straight into the state, so no second machine is needed. "dev-b" has
  // no plugins and must not turn up in a list.
  app->with_state([](tavrin::app::State& s) {
    model::Device a, b, c;
    a.id = "dev-a";
    a.plugins = {status_of("linear"), status_of("github")};
    b.id = "dev-b";
    c.id = "dev-c";
    c.plugins = {status_of("github")};
    s.devices = {a, b, c};
  });
  const Json out = call("marketplace");
  for (const auto& entry : out["plugins"]) {
    const std::string id = entry["id"];
    // Braces around a single string make an array of one element, so the expected value is an
    // array in all three cases. The ids follow the order of the Devices in the state.
    const Json expected = id == "github" ? Json{"dev-a", "dev-c"} : id == "linear" ? Json{"dev-a"} : Json::array();
    EXPECT_EQ(entry["installed_on"], expected) << id;
  }
  // The rest of a plugin entry is the manifest as written.
  Json github = out["plugins"][0];
  // Entry 0 is taken to be "github", which holds while the index lists it first. Only the added
  // key is removed; what remains must equal the manifest.
  github.erase("installed_on");
  EXPECT_EQ(github, tavrin_platform::record::to_value(*built_in.plugin("github")));
}

TEST_F(MarketplaceMethods, TemplateRoutinesDescribeTheirSchedules) {
  const Json out = call("marketplace", Json{{"query", "lookout"}});
  ASSERT_EQ(out["bots"].size(), 1u);
  const Json& routine = out["bots"][0]["routines"][0];
  EXPECT_EQ(routine["schedule"], "every 2h");
  EXPECT_TRUE(routine["schedule_text"].is_string());
  EXPECT_FALSE(routine["schedule_text"].get<std::string>().empty());
  // Fails only when "plugins" is present and empty. The contains check has to come first, since
  // indexing a const Json by an absent key is undefined.
  EXPECT_FALSE(out["bots"][0].contains("plugins") && out["bots"][0]["plugins"].empty());

  // A schedule that does not read is shown as null, the rest unchanged.
  tavrin::marketplace::BotTemplate odd = *built_in.bot("lookout");
  odd.routines[0].schedule = "whenever";
  // Called directly, because the altered template is a local copy that the dispatcher's index does
  // not hold.
  const Json entry = tavrin::api::template_entry(odd);
  EXPECT_TRUE(entry["routines"][0]["schedule_text"].is_null());
  // Removing the one added key from a copy shows that nothing else differs from the template, the
  // unreadable schedule included.
  Json without = entry;
  without["routines"][0].erase("schedule_text");
  EXPECT_EQ(without, tavrin_platform::record::to_value(odd));
  // A template without routines gains nothing.
  EXPECT_FALSE(tavrin::api::template_entry(*built_in.bot("prototyper")).contains("routines"));
}

TEST_F(MarketplaceMethods, InstallReadsItsParametersInOrder) {
  // The first two calls each lack one key. "dev-x" is a Device this App has not been told of, yet
  // the errors concern the parameters and the plugin, so those are checked before the Runner is.
  EXPECT_EQ(call("plugins.install", Json{{"plugin_id", "github"}}), (Json{{"error", "missing runner_id"}}));
  EXPECT_EQ(call("plugins.install", Json{{"runner_id", "dev-x"}}), (Json{{"error", "missing plugin_id"}}));
  EXPECT_EQ(call("plugins.install", Json{{"runner_id", "dev-x"}, {"plugin_id", ""}}), (Json{{"error", "missing plugin_id"}}));
  // Looked up before any request to the Runner.
  EXPECT_EQ(call("plugins.install", Json{{"runner_id", "dev-x"}, {"plugin_id", "nope"}}),
            (Json{{"error", "No plugin nope in the marketplace"}}));
  const Json bad = call("plugins.install", Json{{"runner_id", "dev-x"}, {"manifest", Json{{"id", "x"}}}});
  // A search limited to position 0 tests for the prefix; the reason that follows it is left free.
  EXPECT_EQ(bad["error"].get<std::string>().rfind("Not a plugin manifest: ", 0), 0u) << bad.dump();
}

TEST_F(MarketplaceMethods, InstallOnThisDeviceByIdOrByManifest) {
  const std::string here = with_device();
  const Json by_id = call("plugins.install", Json{{"runner_id", here}, {"plugin_id", "linear"}});
  ASSERT_TRUE(by_id.contains("status")) << by_id.dump();
  EXPECT_EQ(by_id["status"]["id"], "linear");
  EXPECT_EQ(by_id["status"]["name"], "Linear");
  // The source tells how the manifest was obtained: "marketplace" for a lookup by id, "inline" for
  // one passed in the call.
  EXPECT_EQ(source_of("linear"), "marketplace");

  const Json manifest = {{"id", "own"}, {"name", "Own"}, {"servers", {{"s", {{"type", "stdio"}, {"command", "own-mcp"}}}}}};
  const Json inline_install = call("plugins.install", Json{{"runner_id", here}, {"manifest", manifest}});
  ASSERT_TRUE(inline_install.contains("status")) << inline_install.dump();
  EXPECT_EQ(inline_install["status"]["id"], "own");
  EXPECT_EQ(source_of("own"), "inline");

  // Both keys: the given manifest, installed as a marketplace plugin.
  Json other = manifest;
  // A fresh id keeps this install apart from "own", whose source is already "inline".
  other["id"] = "both";
  const Json both = call("plugins.install", Json{{"runner_id", here}, {"manifest", other}, {"plugin_id", "github"}});
  ASSERT_TRUE(both.contains("status")) << both.dump();
  EXPECT_EQ(both["status"]["id"], "both");
  EXPECT_EQ(source_of("both"), "marketplace");
  // The id given beside the manifest affects the recorded source but is not itself installed.
  EXPECT_EQ(source_of("github"), std::nullopt);
}

TEST_F(MarketplaceMethods, InstallOnAnotherRunnerGoesThroughItsRequest) {
  (void)with_device();
  // This Device has an identity but knows no Runner by that id, so the call fails without waiting
  // for an answer.
  const Json out = call("plugins.install", Json{{"runner_id", "dev-elsewhere"}, {"plugin_id", "github"}});
  EXPECT_EQ(out, (Json{{"error", "That bot is assigned to a Runner this Device does not know yet."}}));
  // The failed call did not fall back to installing on this Device.
  EXPECT_EQ(source_of("github"), std::nullopt);
}

}  // namespace
