// Installing, configuring, refreshing, describing and removing plugins on
// this Device. Each call holds the store lock only for its own synchronous
// section; forgetting pooled servers, deleting folders, the Auto-review
// change and the announcement run after it is released.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli/model/auto_review.hpp"
#include "cli/model/device.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/store.hpp"
#include "platform/task_group.hpp"

namespace tavrin::plugins {

// What the plugin operations need of the application state.
class StoreHost {
 public:
  virtual ~StoreHost() = default;

  // The data directory.
  virtual std::filesystem::path home() const = 0;

  // The plugin store with its lock held for as long as the value lives.
  struct Locked {
    std::unique_lock<std::mutex> lock;
    Store& store;
  };
  virtual Locked plugin_store() = 0;

  virtual mcp::Pool& mcp_pool() = 0;
  // The application's shared HTTP client (device sign-in renewals).
  virtual std::shared_ptr<tavrin_platform::http::Client> http_client() const = 0;
  // The owner of the background work of the sign-ins (fetching a sign-in
  // page in place of a browser).
  virtual tavrin_platform::TaskGroup& tasks() = 0;

  // A copy of the Auto-review settings.
  virtual model::AutoReview auto_review() const = 0;
  // Replaces them: saves the roster, queues it for the other Devices and
  // emits "roster.changed".
  virtual void set_auto_review(model::AutoReview settings) = 0;

  // Queues this Device's machine record (with the plugin statuses) for the
  // other Devices when it changed.
  virtual void push_machine_blob_if_changed() = 0;
  // Emits the roster event built from the roster summary (dropped while the
  // application is quiet).
  virtual void emit_roster_summary() = 0;
};

// Installs or reinstalls (keeping variables, secrets and installed_at);
// writes the skill files first.
Result<model::PluginStatus> install(StoreHost& host, Manifest manifest, const std::string& source);

// Removes the plugin, its secrets, its folder and its Auto-review rules.
Result<void> uninstall(StoreHost& host, const std::string& id);

// Sets or clears variables, visited in name order: a declared secret or an
// undeclared name goes to the secrets, anything else to the plain values;
// an empty (trimmed) value removes it.
Result<model::PluginStatus> set_variables(StoreHost& host, const std::string& id,
                                          const std::map<std::string, std::string>& values);

// Stores (or with none removes) the sign-in record of one server.
Result<void> set_oauth(StoreHost& host, const std::string& id, const std::string& server,
                       std::optional<Json> record);

// Sets or clears the status override; never saved.
void note(StoreHost& host, const std::string& id, std::optional<StatusOverride> status);

// Where the marketplace manifests of a refresh came from: only the built-in
// index may change an installed plugin's servers.
enum class IndexOrigin { BuiltIn, Remote };

// Whether some installed plugin came from the marketplace: with none, no
// index needs reading to refresh them.
bool any_from_marketplace(StoreHost& host);

// Replaces the manifests of plugins installed from the marketplace that
// differ from the index's copy; gives the refreshed ids. From a fetched
// index the servers stay (the entry is skipped when they differ), no
// read-only hint is added, and skills change only with the version.
std::vector<std::string> refresh_installed(StoreHost& host, const std::vector<Manifest>& manifests,
                                           IndexOrigin origin = IndexOrigin::BuiltIn);

// The whole description of one installed plugin; secret values show null.
Result<OrderedJson> detail(StoreHost& host, const std::string& id);

// Pushes the machine record when it changed and emits the roster event.
void announce(StoreHost& host);

// Writes each skill to "<dir>/<slug>.md" (a folder beneath `home`, reached
// with no link followed), in order; the first failure ends it.
Result<void> write_skills(const std::filesystem::path& home, const std::filesystem::path& skills_dir,
                          const std::vector<SkillSpec>& skills);

// Removes the Auto-review rules of the plugin's tools (tool text beginning
// with "{id}/"); whether any went.
bool remove_plugin_rules(std::vector<model::AutoReviewRule>& rules, const std::string& id);

}  // namespace tavrin::plugins
