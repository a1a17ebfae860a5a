// A plugin store host for the MCP tests: a real store under a temporary
// home, a real pool, the shared test HTTP client, and helpers to install a
// manifest and read a plugin's status override.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/operations.hpp"
#include "platform/record.hpp"
#include "support/async.hpp"
#include "support/mcp_servers.hpp"
#include "support/temp_dir.hpp"

namespace tavrin::plugins::mcp::testing {

class PluginHost : public StoreHost {
 public:
  PluginHost() : store(Store::load(home_dir.path())) {}

  std::filesystem::path home() const override { return home_dir.path(); }
  Locked plugin_store() override { return Locked{std::unique_lock(mutex_), store}; }
  Pool& mcp_pool() override { return pool; }
  std::shared_ptr<tavrin_platform::http::Client> http_client() const override { return tavrin_test::http_client(); }
  model::AutoReview auto_review() const override { return {}; }
  tavrin_platform::Result<void> set_auto_review(model::AutoReview) override { return {}; }
  void push_machine_blob_if_changed() override {}
  void emit_roster_summary() override {}
  tavrin_platform::TaskGroup& tasks() override { return background; }
  ~PluginHost() override { tavrin_test::end_tasks(background); }

  // Installs the manifest (its folder too) and saves the store.
  void add(const std::string& manifest_json) {
    Installed entry;
    entry.manifest = tavrin_platform::record::from_text<Manifest>(manifest_json);
    entry.source = "inline";
    std::filesystem::create_directories(home() / "plugins" / entry.manifest.id);
    auto locked = plugin_store();
    locked.store.installed.push_back(std::move(entry));
    ASSERT_TRUE(locked.store.save(home()).ok());
  }
  void set_secret(const std::string& id, const std::string& key, Json value) {
    auto locked = plugin_store();
    locked.store.set_secret(id, key, std::move(value));
    ASSERT_TRUE(locked.store.save(home()).ok());
  }
  std::optional<Json> secret(const std::string& id, const std::string& key) {
    auto locked = plugin_store();
    return locked.store.secret(id, key);
  }
  std::optional<StatusOverride> status(const std::string& id) {
    auto locked = plugin_store();
    auto it = locked.store.overrides.find(id);
    if (it == locked.store.overrides.end()) return std::nullopt;
    return it->second;
  }
  std::string secrets_file() const { return home_dir.read("plugins/secrets.json"); }

  tavrin_test::TempHome home_dir;
  Store store;
  Pool pool;
  tavrin_platform::TaskGroup background{"plugin host"};

 private:
  std::mutex mutex_;
};

// A manifest of plugin "demo" (named "Demo") with one server "main" given
// as JSON, and optional hide patterns.
inline std::string demo_manifest(const std::string& server_json, const std::string& hide = "[]",
                                 const std::string& variables = "[]") {
  return R"({"id":"demo","name":"Demo","version":"1","variables":)" + variables + R"(,"servers":{"main":)" +
         server_json + R"(},"tools":{"hide":)" + hide + "}}";
}

// The fake stdio server in `mode`, started with node.
inline std::string fake_stdio(const std::string& mode, const std::string& extra = "") {
  Json args = Json::array({tavrin_test::fake_mcp_server_script(), mode});
  std::string s = R"({"type":"stdio","command":"node","args":)" + args.dump();
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

}  // namespace tavrin::plugins::mcp::testing
