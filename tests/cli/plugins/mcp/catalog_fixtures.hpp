// Helpers of the plugin tool tests: an App on a temporary home with its bot
// and chat, plugins installed into its store, a turn's catalogue, and
// servers built in memory for the catalogue alone.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/app/app.hpp"
#include "cli/plugins/mcp/turn_tools.hpp"
#include "cli/plugin_store/store.hpp"
#include "platform/record.hpp"
#include "support/mcp_servers.hpp"
#include "support/run_value.hpp"
#include "tests/cli/turns/turn_fixtures.hpp"

namespace tavrin_test {

namespace mcp = tavrin::plugins::mcp;

// Installs the manifest (and its folder) into the App's store and saves it.
inline void install_plugin(tavrin::app::App& app, const std::string& manifest_json,
                           std::map<std::string, std::string> variables = {}) {
  tavrin::plugins::Installed entry;
  entry.manifest = tavrin_platform::record::from_text<tavrin::plugins::Manifest>(manifest_json);
  entry.source = "inline";
  entry.variables = std::move(variables);
  std::filesystem::create_directories(app.home() / "plugins" / entry.manifest.id);
  auto locked = app.plugin_store();
  locked.store.installed.push_back(std::move(entry));
  ASSERT_TRUE(locked.store.save(app.home()).ok());
}

struct CatalogFixture : TurnFixture {
  std::shared_ptr<mcp::TurnTools> tools =
      mcp::turn_tools(*app, chat.id, tavrin::plugins::review::Trigger{"msg-none", std::nullopt}, bot, false).tools;


  void install(const std::string& manifest_json, std::map<std::string, std::string> variables = {}) {
    install_plugin(*app, manifest_json, std::move(variables));
  }
  tavrin::plugins::Installed installed(const std::string& id) {
    auto locked = app->plugin_store();
    return *locked.store.get(id);
  }
  mcp::CatalogEntry entry(const std::string& dynamic_name) {
    std::lock_guard g(tools->mutex);
    auto it = tools->state.catalog.find(dynamic_name);
    return it == tools->state.catalog.end() ? nullptr : it->second;
  }
  std::vector<std::string> catalogued() {
    std::vector<std::string> out;
    std::lock_guard g(tools->mutex);
    for (const auto& [name, e] : tools->state.catalog) out.push_back(name);
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<std::string> selected() {
    std::vector<std::string> out;
    std::lock_guard g(tools->mutex);
    for (const auto& [name, t] : tools->state.selected) out.push_back(name);
    return out;
  }
};

// A server record with these tools and instructions, without a session.
inline std::shared_ptr<const mcp::Server> memory_server(const std::string& plugin, const std::string& server,
                                                        std::vector<tavrin_platform::mcp::Tool> tools,
                                                        std::optional<std::string> instructions = std::nullopt) {
  auto s = std::make_shared<mcp::Server>();
  s->plugin_id = plugin;
  s->server_name = server;
  s->tools = std::move(tools);
  s->instructions = std::move(instructions);
  return s;
}

inline tavrin_platform::mcp::Tool mcp_tool(const std::string& name, std::optional<std::string> description = std::nullopt,
                                           tavrin_platform::Json annotations = tavrin_platform::Json::object()) {
  tavrin_platform::mcp::Tool t;
  t.name = name;
  t.description = std::move(description);
  t.input_schema = tavrin_platform::Json{{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  t.annotations = std::move(annotations);
  return t;
}

// A manifest of one stdio server "main" running the fake server in
// `mode`, with extra manifest members (such as "tools") after it.
inline std::string fake_plugin(const std::string& id, const std::string& name, const std::string& mode,
                               const tavrin_platform::Json& env = tavrin_platform::Json::object(),
                               const std::string& extra = "") {
  tavrin_platform::Json server = {{"type", "stdio"},
                                  {"command", "node"},
                                  {"args", {fake_mcp_server_script(), mode}},
                                  {"env", env}};
  tavrin_platform::Json m = {{"id", id}, {"name", name}, {"version", "1"}, {"servers", {{"main", server}}}};
  std::string text = m.dump();
  if (!extra.empty()) text = text.substr(0, text.size() - 1) + "," + extra + "}";
  return text;
}

}  // namespace tavrin_test
