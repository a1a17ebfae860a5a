// capability_search and mcp_select_tool on a turn's catalogue: the result
// object, the schema budget, problems, the query and plugin arguments, the
// size refusal, bounded texts, and selecting by exact name.
#include "cli/plugins/mcp/capability_search.hpp"
#include "cli/plugins/mcp/select_tool.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "tests/cli/plugins/mcp/catalog_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_agent::tool::ToolOutcome;
using tavrin_platform::Json;
using Names = std::vector<std::string>;

// The base is built first, so tools already exists when these members are initialised. The order
// of discovery_tools() matters: the search tool is at 0 and the select tool at 1.
struct Discovery : CatalogFixture {
  std::shared_ptr<tavrin_agent::tool::Tool> search_tool = tools->discovery_tools()[0];
  std::shared_ptr<tavrin_agent::tool::Tool> select_tool = tools->discovery_tools()[1];

  // A catalogue entry made by hand, with the definition size it claims.
  mcp::CatalogEntry add(const std::string& plugin, const std::string& tool, std::size_t spec_bytes,
                        const std::string& description = "", std::optional<std::string> dynamic = std::nullopt) {
    mcp::PluginTool::Fields fields;
    fields.app = app;
    fields.plugin_id = plugin;
    fields.plugin_name = plugin + " name";
    fields.mcp_tool = std::make_shared<const tavrin_platform::mcp::Tool>(mcp_tool(tool));
    // The usual name is the plugin and tool joined by two underscores, such as "kit__fetch";
    // dynamic replaces it when a test needs a special one.
    fields.name = dynamic.value_or(mcp::tool_name(plugin, tool));
    auto e = std::make_shared<mcp::CatalogTool>();
    e->dynamic_name = fields.name;
    e->mcp_name = tool;
    e->plugin_id = plugin;
    e->plugin_name = fields.plugin_name;
    e->server_name = "main";
    e->description = description;
    // Claimed, not measured, so a test can land exactly on the limit or one byte past it without
    // building a schema of that size.
    e->spec_bytes = spec_bytes;
    // fields is moved from here, so everything that reads it has to stand above.
    e->tool = std::make_shared<mcp::PluginTool>(std::move(fields));
    // The catalogue is shared state guarded by this mutex. Entries are keyed by dynamic name, so
    // adding the same name again replaces the earlier entry.
    std::lock_guard g(tools->mutex);
    tools->state.catalog[e->dynamic_name] = e;
    return e;
  }
  ToolOutcome search(Json args) { return run(search_tool->execute("c", std::move(args), {}, {})); }
  // A refused search marks the test as failed and yields a null Json instead of stopping it. Tests
  // that expect a refusal call search directly.
  Json found(const std::string& query, std::optional<std::string> plugin = std::nullopt) {
    Json args = {{"query", query}};
    if (plugin) args["plugin"] = *plugin;
    auto r = search(args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
    return r.ok() ? Json::parse(r->text_content()) : Json();
  }
  // Takes Json rather than a string so that a test can pass a name of the wrong type.
  ToolOutcome select(Json name) { return run(select_tool->execute("c", Json{{"name", std::move(name)}}, {}, {})); }
};

// The "(ok) " in front keeps an unexpected success from matching an expected error, and shows its
// text in the failure.
std::string error_of(const ToolOutcome& r) { return r.ok() ? "(ok) " + r->text_content() : r.error().message; }

TEST(CapabilitySearch, Declaration) {
  Discovery f;
  EXPECT_EQ(f.search_tool->parameters().dump(),
            R"({"additionalProperties":false,"properties":{"plugin":{"description":"Optional exact installed plugin id from the prompt catalog","minLength":1,"type":"string"},"query":{"description":"Natural-language capability needed for the current task","maxLength":4096,"minLength":1,"type":"string"}},"required":["query"],"type":"object"})");
  EXPECT_TRUE(f.search_tool->description().starts_with("Find tools in installed plugins for a capability"));
  EXPECT_EQ(f.select_tool->parameters().dump(),
            R"({"additionalProperties":false,"properties":{"name":{"description":"Exact dynamic MCP tool name returned by capability_search","minLength":1,"type":"string"}},"required":["name"],"type":"object"})");
  // Both tools change the turn's selection, a search included, so neither may run beside another
  // call.
  EXPECT_EQ(f.search_tool->execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  EXPECT_EQ(f.select_tool->execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
}

TEST(CapabilitySearch, QueryAndPluginArguments) {
  Discovery f;
  // A query that is blank, missing or of the wrong type gives one and the same error.
  const struct {
    Json args;
    std::string want;
  } errors[] = {
      {Json{{"query", "   "}}, "capability_search requires a non-empty query"},
      {Json{{"query", 5}}, "capability_search requires a non-empty query"},
      {Json::object(), "capability_search requires a non-empty query"},
      {Json{{"query", std::string(4097, 'q')}}, "capability_search query exceeds 4096 bytes"},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of(f.search(c.args)), c.want) << c.args.dump().substr(0, 40);
  // The limit applies after trimming: 4098 bytes come in, 4096 remain, and that is still allowed.
  auto exact = f.search(Json{{"query", " " + std::string(4096, 'q') + " "}});
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(Json::parse(exact->text_content())["state"], "no_match");
  EXPECT_EQ(exact->details, (Json{{"summary", "Found 0 plugin tools"}}));

  // An unknown plugin is an ordinary result with its own state, not an error.
  auto missing = f.search(Json{{"query", "mail"}, {"plugin", "nope"}});
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->text_content(), R"({"count":0,"state":"plugin_not_found","tools":[],"total_matches":0})");
  EXPECT_EQ(missing->details, (Json{{"summary", "Found 0 plugin tools"}}));
  // A blank plugin counts as none.
  f.add("mailer", "send_mail", 10);
  EXPECT_EQ(f.found("send mail", "  ")["count"], 1);
}

TEST(CapabilitySearch, ProblemsAndUnavailable) {
  Discovery f;
  // None of the seven has a saved sign-in, so each one is a problem. Seven is more than the five a
  // result lists, which shows the cut; they come in id order, p0 to p4.
  for (int i = 0; i < 7; ++i) {
    const std::string id = "p" + std::to_string(i);
    f.install(R"({"id":")" + id + R"(","name":"P","servers":{"api":{"type":"http","url":"http://127.0.0.1:1/mcp","auth":{"type":"oauth"}}}})");
  }
  const Json r = f.found("anything at all");
  EXPECT_EQ(r["state"], "unavailable");
  ASSERT_EQ(r["problems"].size(), 5u);
  EXPECT_EQ(r["problems"][0], (Json{{"message", "Sign in"}, {"plugin", "p0"}}));
  EXPECT_EQ(r["problems"][4]["plugin"], "p4");
  // A plugin that needs a sign-in is reported without trying to connect to it.
  EXPECT_EQ(f.app->mcp_pool().size(), 0u);
  // With something to search, the same problems leave it no_match.
  f.add("other", "thing", 10);
  EXPECT_EQ(f.found("anything at all")["state"], "no_match");
}

TEST(CapabilitySearch, ShownMatchesAndTheirEntries) {
  Discovery f;
  // Seven schemas of 100 bytes are 700 in all, far below the 65536-byte budget, so only the limit
  // of five shown matches can cut this result. A quote takes two bytes once escaped, which puts
  // the description over its bound too.
  for (char c = 'a'; c <= 'g'; ++c) f.add("kit", std::string("widget_") + c, 100, std::string(2000, '"'));
  const Json r = f.found("widget");
  EXPECT_EQ(r["state"], "ready");
  EXPECT_EQ(r["count"], 5);
  EXPECT_EQ(r["total_matches"], 7);
  EXPECT_EQ(r["more_available"], true);
  EXPECT_EQ(r["schemas_loaded"], (Json{"kit__widget_a", "kit__widget_b", "kit__widget_c", "kit__widget_d", "kit__widget_e"}));
  EXPECT_EQ(r["schema_budget_exhausted"], false);
  const Json& first = r["tools"][0];
  EXPECT_EQ(first["name"], "kit__widget_a");
  EXPECT_EQ(first["plugin"], "kit");
  EXPECT_EQ(first["server"], "main");
  EXPECT_EQ(first["read_only"], false);
  // 511 quotes take 1022 bytes in JSON, plus the two around them.
  EXPECT_EQ(first["description"].get<std::string>().size(), 511u);
  // Searching is enough to select: the tools whose schemas were loaded are selected without a call
  // to mcp_select_tool.
  EXPECT_EQ(f.selected().size(), 5u);
}

TEST(CapabilitySearch, TheSchemaBudget) {
  Discovery f;
  // The matches are taken in name order, so these sizes meet the budget from a to d. The limit is
  // inclusive: 65536 bytes fit, 65537 never do.
  f.add("kit", "widget_a", 65536);
  f.add("kit", "widget_b", 65537);
  f.add("kit", "widget_c", 1);
  f.add("kit", "widget_d", 1);
  Json r = f.found("widget");
  // a fills the budget; b alone is too large; c no longer fits and ends it.
  EXPECT_EQ(r["schemas_loaded"], Json{"kit__widget_a"});
  EXPECT_EQ(r["schemas_rejected"], Json{"kit__widget_b"});
  EXPECT_EQ(r["schema_budget_exhausted"], true);
  EXPECT_EQ(f.selected(), Names{"kit__widget_a"});
  // Again: a costs nothing now, so c and d fit.
  r = f.found("widget");
  EXPECT_EQ(r["schemas_loaded"], (Json{"kit__widget_a", "kit__widget_c", "kit__widget_d"}));
  // b is still too large in this second search, yet the flag is false. Only a schema that would
  // fit by itself but finds no room left sets it.
  EXPECT_EQ(r["schema_budget_exhausted"], false);
  EXPECT_EQ(f.selected(), (Names{"kit__widget_a", "kit__widget_c", "kit__widget_d"}));
}

TEST(CapabilitySearch, RestrictedToOnePlugin) {
  Discovery f;
  // The required variable K has no value, so the plugin is reported as a problem instead of being
  // connected. Its entry added by hand can be found all the same.
  f.install(R"({"id":"kit","name":"Kit","variables":[{"name":"K","required":true}],"servers":{"main":{"type":"stdio","command":"x"}}})");
  f.add("kit", "fetch", 10, "Calls the api");
  f.add("other", "fetch2", 10, "Calls the api");
  // "calls" and "api" qualify together only within one plugin.
  EXPECT_EQ(f.found("calls api")["total_matches"], 0);
  const Json r = f.found("calls api", "kit");
  EXPECT_EQ(r["total_matches"], 1);
  EXPECT_EQ(r["tools"][0]["name"], "kit__fetch");
  EXPECT_EQ(r["problems"], (Json{{{"message", "Needs K"}, {"plugin", "kit"}}}));
}

TEST(CapabilitySearch, TooLargeAResultIsRefusedAndItsSelectionsKept) {
  Discovery f;
  // The name is 20012 bytes long and appears at least twice in the result, under tools and under
  // schemas_loaded, so one match is enough to exceed the budget.
  f.add("kit", "widget", 10, "", "kit__widget_" + std::string(20000, 'x'));
  auto r = f.search(Json{{"query", "widget"}});
  EXPECT_EQ(error_of(r), "capability_search result exceeded its context budget; use a narrower query or plugin");
  // Selecting comes before the size check and is not undone by the refusal.
  EXPECT_EQ(f.selected().size(), 1u);
}

TEST(CapabilitySearch, FindsAndSelectsARealServersTools) {
  Discovery f;
  f.install(fake_plugin("fake", "Fake", "normal"));
  // Nothing was catalogued beforehand: the search itself connects to the installed plugin and
  // lists its tools.
  const Json r = f.found("echo");
  EXPECT_EQ(r["state"], "ready");
  EXPECT_EQ(r["tools"][0]["name"], "fake__echo");
  EXPECT_EQ(r["problems"], Json::array());
  EXPECT_EQ(f.selected(), Names{"fake__echo"});
  // With an empty list passed in, what comes back is just the selected tools.
  const auto listed = f.tools->tools_with_selected({});
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]->name(), "fake__echo");
}

TEST(BoundedJsonText, Cuts) {
  const struct {
    std::string text;
    std::size_t limit;
    std::string want;
  } cases[] = {
      {std::string(300, 'a'), 256, std::string(254, 'a')},
      {std::string(254, 'a'), 256, std::string(254, 'a')},
      {std::string(300, '"'), 256, std::string(127, '"')},
      {std::string(10, '\x01'), 20, std::string(3, '\x01')},
      {"a\xc3\xa9", 4, "a"},
      {"a\xc3\xa9", 5, "a\xc3\xa9"},
      {"abc", 1, ""},
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const auto got = mcp::bounded_json_text(c.text, c.limit);
    EXPECT_EQ(got, c.want) << c.text.substr(0, 10) << " " << c.limit;
    // Even an empty text takes two bytes once quoted, more than its limit of 0, so the bound is
    // never taken below 2. A text cut down to nothing is skipped.
    if (!got.empty() || c.text.empty()) {
      EXPECT_LE(tavrin_platform::to_compact(Json(got)).size(), std::max<std::size_t>(c.limit, 2));
    }
  }
}

TEST(McpSelectTool, ExactNames) {
  Discovery f;
  f.add("kit", "big", 65537);
  f.add("kit", "fits", 65536);
  // Letter case counts and the plugin prefix is required. Only a name that is found gets as far as
  // the size check, which gives the last row its different message.
  const struct {
    Json name;
    std::string want;
  } errors[] = {
      {"", "mcp_select_tool requires an exact dynamic tool name"},
      {"   ", "mcp_select_tool requires an exact dynamic tool name"},
      {7, "mcp_select_tool requires an exact dynamic tool name"},
      {"KIT__fits", "Dynamic MCP tool not found: KIT__fits. Use capability_search and copy an exact returned name."},
      {"fits", "Dynamic MCP tool not found: fits. Use capability_search and copy an exact returned name."},
      {"nope__fits", "Dynamic MCP tool not found: nope__fits. Use capability_search and copy an exact returned name."},
      {"kit__big", "The schema for kit__big is 65537 bytes, over the 65536-byte MCP schema limit."},
  };
  for (const auto& c : errors) EXPECT_EQ(error_of(f.select(c.name)), c.want) << c.name.dump();
  EXPECT_TRUE(f.selected().empty());
  // Selecting a second time succeeds with the same words and adds no duplicate. The spaces around
  // the name are trimmed, and the reply uses the trimmed form.
  for (int i = 0; i < 2; ++i) {
    auto r = f.select(" kit__fits ");
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(r->text_content(),
              "Selected dynamic MCP tool `kit__fits` from kit name. Its schema is available on the next model step; "
              "call `kit__fits` then with arguments matching that schema.");
    EXPECT_EQ(r->details, (Json{{"summary", "Selected kit__fits"}}));
    EXPECT_EQ(f.selected(), Names{"kit__fits"});
  }
  // The entry was already in the catalogue, so no server had to be connected.
  EXPECT_EQ(f.app->mcp_pool().size(), 0u);
}

TEST(McpSelectTool, LoadsAnUnsearchedPluginByItsPrefix) {
  Discovery f;
  f.install(fake_plugin("fake", "Fake", "normal"));
  // No search has run, so the part before the two underscores picks the plugin to connect. The
  // tool turns out not to exist, but the connection has been made.
  EXPECT_EQ(error_of(f.select("fake__missing")),
            "Dynamic MCP tool not found: fake__missing. Use capability_search and copy an exact returned name.");
  // The whole plugin was catalogued all the same.
  EXPECT_EQ(f.catalogued(), (Names{"fake__cancelled", "fake__echo", "fake__hang"}));
  auto r = f.select("fake__echo");
  ASSERT_TRUE(r.ok()) << error_of(r);
  EXPECT_EQ(f.selected(), Names{"fake__echo"});
  // Both selects share a single pooled connection.
  EXPECT_EQ(f.app->mcp_pool().size(), 1u);

  // The token is cancelled before the call, so the select ends with "Stopped" and not with the
  // message for a tool that was not found.
  Discovery g;
  g.install(fake_plugin("quiet", "Quiet", "silent"));
  tavrin_platform::CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(error_of(run(g.select_tool->execute("c", Json{{"name", "quiet__x"}}, stop, {}))), "Stopped");
}

}  // namespace
}  // namespace tavrin_test
