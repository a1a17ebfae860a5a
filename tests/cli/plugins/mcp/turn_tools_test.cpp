// A turn's catalogue: dynamic names, hide and readonly patterns, the
// descriptions the model sees, loading twice, plugins that need setup or
// sign-in, the briefs and merging the selected tools.
#include "cli/plugins/mcp/turn_tools.hpp"

#include <gtest/gtest.h>

#include "cli/plugins/mcp/select_tool.hpp"
#include "support/async.hpp"
#include "tests/cli/plugins/mcp/catalog_fixtures.hpp"
#include "platform/version.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;
using Names = std::vector<std::string>;

// tool_name joins plugin and tool with "__" and puts one "_" in place of each character it does
// not keep. The hyphen in "notes-app" survives, while a space, a dot and a slash do not.
// Replacement goes by character, not by byte, so a four-byte character costs one "_" and not four.
TEST(ToolName, Forms) {
  // The last case is about length: a plugin id of 40 characters and the "__" leave 22 of the
  // tool's 40, because 40 + 2 + 22 = 64. The cut is taken from the tool's end, so the plugin id
  // stays whole.
  const struct {
    std::string plugin, tool, want;
  } cases[] = {
      {"notes-app", "add item", "notes-app__add_item"},
      {"p", "caf\xc3\xa9", "p__caf_"},            // one "_" for a two-byte character
      {"p", "\xf0\x9f\x98\x80x", "p__" "_x"},     // and for a four-byte one
      {"p", "a.b/c", "p__a_b_c"},
      {std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'a') + "__" + std::string(22, 'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(mcp::tool_name(c.plugin, c.tool), c.want) << c.tool;
  EXPECT_EQ(mcp::tool_name(std::string(40, 'a'), std::string(40, 'b')).size(), 64u);
}

// Names that collide after the cut must still be told apart, and each must lead back to the tool
// the server knows.
TEST(TurnCatalog, DynamicNamesTakeSuffixes) {
  CatalogFixture f;
  const std::string id(40, 'a');
  const std::string manifest = R"({"id":")" + id + R"(","name":"Long","servers":{"s":{"type":"stdio","command":"x"}}})";
  // Three tools whose names agree in their first 22 characters.
  auto server = memory_server(id, "s",
                              {mcp_tool(std::string(40, 'b')), mcp_tool(std::string(39, 'b') + "c"),
                               mcp_tool(std::string(38, 'b') + "cc")});
  // The first tool listed keeps the plain 64-character name. Each later one is cut to 62
  // characters to make room for "_2" or "_3", so a suffixed name is still 64 long.
  f.tools->catalog_server(tavrin_platform::record::from_text<tavrin::plugins::Manifest>(manifest), server);
  const std::string base = id + "__" + std::string(22, 'b');
  // The list is in byte order and not in the order of arrival: "_" (0x5F) sorts before "b" (0x62),
  // so both suffixed names stand ahead of the base.
  EXPECT_EQ(f.catalogued(), (Names{base.substr(0, 62) + "_2", base.substr(0, 62) + "_3", base}));
  // mcp_name holds the server's own uncut name. With "_3" it is the third tool in the server's
  // list, which shows that suffixes follow that list's order.
  EXPECT_EQ(f.entry(base)->mcp_name, std::string(40, 'b'));
  EXPECT_EQ(f.entry(base.substr(0, 62) + "_3")->mcp_name, std::string(38, 'b') + "cc");
}

// Seven tools go in and five come out. "admin_*" is matched from the start of the name, so it
// hides admin_users but not list_admin_users, and "drop" without a star hides only the exact name,
// so drop_all stays.
TEST(TurnCatalog, PatternsDescriptionsAndInstructions) {
  CatalogFixture f;
  const auto manifest = tavrin_platform::record::from_text<tavrin::plugins::Manifest>(
      R"({"id":"demo","name":"Demo","servers":{"main":{"type":"stdio","command":"x"}},
          "tools":{"hide":["admin_*","drop"],"readonly":["get_*"]}})");
  const std::string long_instructions(5000, 'i');
  auto server = memory_server(
      "demo", "main",
      {mcp_tool("admin_users"), mcp_tool("list_admin_users", "Lists users."), mcp_tool("drop"), mcp_tool("drop_all"),
       mcp_tool("get_item", ""), mcp_tool("put_item", "Puts.", Json{{"readOnlyHint", false}}),
       mcp_tool("peek", std::nullopt, Json{{"readOnlyHint", true}})},
      long_instructions);
  f.tools->catalog_server(manifest, server);
  EXPECT_EQ(f.catalogued(), (Names{"demo__drop_all", "demo__get_item", "demo__list_admin_users", "demo__peek",
                                   "demo__put_item"}));
  // Of the 5000 characters of server instructions 2048 are kept, and the same cut text is used in
  // the entry and in the description.
  const std::string cut(2048, 'i');
  const auto list = f.entry("demo__list_admin_users");
  EXPECT_EQ(list->instructions, cut);
  EXPECT_EQ(list->description, "Lists users.");
  // The entry keeps the tool's own description apart, while the tool object joins it to the
  // instructions with a blank line. An empty description, as get_item has, leaves out the blank
  // line as well.
  EXPECT_EQ(list->tool->description(), "Lists users.\n\nServer instructions: " + cut);
  EXPECT_EQ(f.entry("demo__get_item")->tool->description(), "Server instructions: " + cut);
  // Read-only has two sources: get_item matches the manifest's "get_*" and peek carries
  // readOnlyHint true. The hint may also be false, as for put_item, or absent, as for drop_all,
  // and both count as not read-only.
  EXPECT_TRUE(f.entry("demo__get_item")->read_only);
  EXPECT_TRUE(f.entry("demo__peek")->read_only);
  EXPECT_FALSE(f.entry("demo__put_item")->read_only);
  EXPECT_FALSE(f.entry("demo__drop_all")->read_only);
  EXPECT_EQ(list->tool->label(), "Demo");
  EXPECT_EQ(list->schema_text, R"({"properties":{"text":{"type":"string"}},"type":"object"})");
  // The size is that of the compact JSON of the whole spec, with the instructions in it, so a
  // change to the description text changes this number too.
  EXPECT_EQ(list->spec_bytes, tavrin_platform::to_compact(list->tool->spec().to_json()).size());
  EXPECT_EQ(f.tools->plugin_name("demo__peek"), std::optional<std::string>("Demo"));
  // The lookup takes the catalogued name letter for letter; another case is an unknown tool and
  // gives nullopt, not an error.
  EXPECT_EQ(f.tools->plugin_name("demo__PEEK"), std::nullopt);

  // Loading the same server again adds nothing and keeps the names.
  const auto before = f.entry("demo__peek");
  f.tools->catalog_server(manifest, server);
  EXPECT_EQ(f.catalogued().size(), 5u);
  EXPECT_EQ(f.entry("demo__peek"), before);

  // Hide "*" leaves nothing of a plugin; no description and no instructions
  // leave the description empty.
  const auto all_hidden = tavrin_platform::record::from_text<tavrin::plugins::Manifest>(
      R"({"id":"gone","name":"Gone","servers":{"main":{"type":"stdio","command":"x"}},"tools":{"hide":["*"]}})");
  f.tools->catalog_server(all_hidden, memory_server("gone", "main", {mcp_tool("a"), mcp_tool("b")}));
  const auto plain = tavrin_platform::record::from_text<tavrin::plugins::Manifest>(
      R"({"id":"plain","name":"Plain","servers":{"main":{"type":"stdio","command":"x"}}})");
  f.tools->catalog_server(plain, memory_server("plain", "main", {mcp_tool("bare")}));
  // Five demo tools plus plain__bare make six; the plugin called gone adds none of its two.
  EXPECT_EQ(f.catalogued().size(), 6u);
  EXPECT_EQ(f.entry("plain__bare")->tool->description(), "");
  EXPECT_EQ(f.entry("plain__bare")->instructions, "");
}

// A plugin that is not ready is an ordinary outcome: load_plugin succeeds and returns the reasons
// as text. The command does not exist and the address has no MCP server behind it, so an attempt
// to reach either would show up as another kind of problem.
TEST(TurnCatalog, PluginsThatNeedSetupOrSignInContactNoServer) {
  CatalogFixture f;
  f.install(R"({"id":"setup","name":"Setup","variables":[{"name":"TEAM","required":true},{"name":"KEY","required":true}],
               "servers":{"main":{"type":"stdio","command":"/nonexistent/never-run"}}})");
  f.install(R"({"id":"signin","name":"SignIn","servers":{"api":{"type":"http","url":"http://127.0.0.1:1/mcp","auth":{"type":"oauth"}}}})");
  // Both missing variables share one line, in the order in which the manifest declares them.
  const struct {
    const char* id;
    Names want;
  } cases[] = {{"setup", {"Needs TEAM, KEY"}}, {"signin", {"Sign in"}}};
  for (const auto& c : cases) {
    auto loaded = run_value(f.tools->load_plugin(f.installed(c.id), {}));
    ASSERT_TRUE(loaded.ok()) << loaded.message();
    EXPECT_EQ(*loaded, c.want) << c.id;
  }
  // An empty pool shows that the checks came before the creation of a server connection, and the
  // empty overrides show that loading wrote no settings for either plugin.
  EXPECT_EQ(f.app->mcp_pool().size(), 0u);
  auto locked = f.app->plugin_store();
  EXPECT_TRUE(locked.store.overrides.empty());
}

TEST(TurnCatalog, LoadsAPluginsServersOnce) {
  CatalogFixture f;
  f.install(fake_plugin("fake", "Fake", "normal"));
  auto loaded = run_value(f.tools->load_plugin(f.installed("fake"), {}));
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_TRUE(loaded->empty());
  EXPECT_EQ(f.catalogued(), (Names{"fake__cancelled", "fake__echo", "fake__hang"}));
  const auto echo = f.entry("fake__echo");
  EXPECT_EQ(echo->tool->description(), "tool echo\n\nServer instructions: fake server for Tavrin " TAVRIN_VERSION);
  // The second load finds the server's tools in the catalogue: still three names, the same echo
  // entry as before, and one server in the pool instead of two.
  auto again = run_value(f.tools->load_plugin(f.installed("fake"), {}));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(f.catalogued().size(), 3u);
  EXPECT_EQ(f.entry("fake__echo"), echo);
  EXPECT_EQ(f.app->mcp_pool().size(), 1u);
}

// One broken server must not take the plugin's others down with it. The failure of a becomes one
// line in the returned list, and b still supplies its three tools.
TEST(TurnCatalog, ServersThatFailAreProblemsAndStoppedEndsTheLoad) {
  CatalogFixture f;
  f.install(R"({"id":"two","name":"Two","servers":{"a":{"type":"stdio","command":"/nonexistent/never-run"},"b":)" +
            Json{{"type", "stdio"}, {"command", "node"}, {"args", {fake_mcp_server_script(), "normal"}}}.dump() +
            "}}");
  auto loaded = run_value(f.tools->load_plugin(f.installed("two"), {}));
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_FALSE(loaded->front().empty());
  EXPECT_EQ(f.catalogued().size(), 3u);  // server b still came up

  CatalogFixture g;
  g.install(fake_plugin("quiet", "Quiet", "silent"));
  tavrin_platform::CancellationToken stop;
  // The token is cancelled before the load starts, so the outcome does not depend on timing.
  // Cancellation is an error of the whole call, unlike a failed server, which is only an entry in
  // the list.
  stop.cancel();
  auto stopped = run_value(g.tools->load_plugin(g.installed("quiet"), stop));
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.message(), "Stopped");
}

TEST(TurnCatalog, BriefsAndSelectedTools) {
  TurnFixture f;
  {
    // The plugin is put straight into the store, and the block gives the store back before
    // turn_tools runs.
    auto locked = f.app->plugin_store();
    tavrin::plugins::Installed e;
    e.manifest = tavrin_platform::record::from_text<tavrin::plugins::Manifest>(
        R"({"id":"docs","name":"Docs","servers":{"main":{"type":"stdio","command":"x"}},
            "skills":[{"name":"Write a Report","description":"How to write.","content":"..."}]})");
    locked.store.installed.push_back(e);
  }
  auto out = mcp::turn_tools(*f.app, f.chat.id, {}, f.bot, true);
  ASSERT_EQ(out.briefs.size(), 1u);
  EXPECT_EQ(out.briefs[0].id, "docs");
  EXPECT_EQ(out.briefs[0].state, "ready");
  ASSERT_EQ(out.briefs[0].skills.size(), 1u);
  EXPECT_EQ(out.briefs[0].skills[0].path,
            f.app->home() / "plugins" / "docs" / "skills" / (tavrin::plugins::slug("Write a Report") + ".md"));
  // The briefs come from the manifest alone: the plugin is "ready" and its skill has a path, yet
  // no server was started.
  EXPECT_EQ(f.app->mcp_pool().size(), 0u);

  const auto discovery = out.tools->discovery_tools();
  ASSERT_EQ(discovery.size(), 2u);
  EXPECT_EQ(discovery[0]->name(), "capability_search");
  EXPECT_EQ(discovery[1]->name(), "mcp_select_tool");

  // Selected tools follow the base, once each.
  const auto manifest = tavrin_platform::record::from_text<tavrin::plugins::Manifest>(
      R"({"id":"docs","name":"Docs","servers":{"main":{"type":"stdio","command":"x"}}})");
  out.tools->catalog_server(manifest, memory_server("docs", "main", {mcp_tool("b"), mcp_tool("a")}));
  {
    // The catalogue and the selection are shared state, so both are touched under the mutex, which
    // the block releases before tools_with_selected is called.
    std::lock_guard g(out.tools->mutex);
    for (const auto& [name, e] : out.tools->state.catalog) out.tools->state.selected[name] = e->tool;
  }
  // The base list comes first and in its own order, then the selected tools by name: the server
  // listed b before a, but docs__a comes out first.
  const auto first = out.tools->tools_with_selected(discovery);
  Names got;
  for (const auto& t : first) got.push_back(t->name());
  EXPECT_EQ(got, (Names{"capability_search", "mcp_select_tool", "docs__a", "docs__b"}));
  // The list passed in already holds both selected tools. Adding them again would give six.
  EXPECT_EQ(out.tools->tools_with_selected(first).size(), 4u);
  // The unattended flag reaches every plugin tool.
  auto* tool = dynamic_cast<mcp::PluginTool*>(first[2].get());
  ASSERT_TRUE(tool);
  EXPECT_TRUE(tool->fields().unattended);
  EXPECT_EQ(tool->fields().chat_id, f.chat.id);
}

}  // namespace
}  // namespace tavrin_test
