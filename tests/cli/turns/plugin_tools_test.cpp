#include "cli/turns/plugin_tools.hpp"

#include <gtest/gtest.h>

#include "cli/marketplace/index.hpp"
#include "cli/plugins/operations.hpp"
#include "platform/text.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using tavrin_platform::Json;

Json search(TurnFixture& f, Json args, std::string* summary = nullptr) {
  turns::SearchPlugins tool(f.app);
  auto call = tool.execute("call-1", std::move(args), {}, {});
  auto out = run(std::move(call));
  EXPECT_TRUE(out.ok());
  const std::string text = out->text_content();
  const std::string tail =
      "\n\ninstall_plugin installs one on your Runner, after the user agrees; an installed plugin is yours already.";
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
  if (summary) *summary = out->details["summary"];
  return Json::parse(text.substr(0, text.size() - tail.size()))["plugins"];
}

TEST(SearchPlugins, EverythingWithoutWordsInIndexOrder) {
  TurnFixture f;
  const auto bundled = tavrin::marketplace::bundled();
  ASSERT_FALSE(bundled.plugins.empty());
  for (const Json& args : {Json::object(), Json{{"query", "   "}}, Json{{"query", 5}}}) {
    std::string summary;
    const Json all = search(f, args, &summary);
    ASSERT_EQ(all.size(), bundled.plugins.size()) << args.dump();
    EXPECT_EQ(summary, fmt::format("Found {} plugins", bundled.plugins.size()));
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i]["id"], bundled.plugins[i].id);
  }
}

TEST(SearchPlugins, EveryWordMustMatchAndInstalledOnesShowTheirState) {
  TurnFixture f;
  const auto bundled = tavrin::marketplace::bundled();
  const tavrin::plugins::Manifest* github = nullptr;
  for (const auto& m : bundled.plugins)
    if (m.id == "github") github = &m;
  ASSERT_NE(github, nullptr);
  ASSERT_TRUE(tavrin::plugins::install(*f.app, *github, "marketplace").ok());

  const Json hits = search(f, Json{{"query", "GITHUB " + tavrin_platform::text::ascii_lower(github->name)}});
  ASSERT_GE(hits.size(), 1u);
  EXPECT_EQ(hits[0]["id"], "github");
  EXPECT_EQ(hits[0]["installed_here"], true);
  EXPECT_EQ(hits[0]["signs_in"], true);
  EXPECT_TRUE(hits[0]["state"].is_string());
  EXPECT_EQ(hits[0]["name"], github->name);
  EXPECT_EQ(hits[0]["description"], github->description);

  EXPECT_TRUE(search(f, Json{{"query", "github no-such-word-anywhere"}}).empty());
  for (const Json& e : search(f, Json::object())) {
    if (e["id"] == "github") continue;
    EXPECT_EQ(e["installed_here"], false);
    EXPECT_TRUE(e["state"].is_null());
  }
}

}  // namespace
}  // namespace tavrin_test
