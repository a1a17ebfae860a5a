/*
 * Carries out the changes to installed plugins: install, uninstall, variables, sign-in records,
 * status overrides and marketplace refreshes, and builds the detailed reply for one plugin.
 * Changes are made on the store that the host hands out, and those that must last are saved while
 * it is still held. Where the tool pool, plugin folders or announcements follow, the store is let
 * go first. Changing a plugin's manifest, variables or sign-in record also drops its status
 * override, which described the earlier state.
 */
#include "cli/plugin_store/operations.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::plugins {

namespace fs = std::filesystem;
namespace log = tavrin_platform::log;
namespace rec = tavrin_platform::record;
namespace uni = tavrin_platform::unicode;

namespace {

constexpr std::string_view kPluginOperationsTarget = "tavrin::plugins";

// lstat looks at the path itself, where stat would follow the link. A path that does not exist
// counts as no link.
bool is_link(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Creates "<home>/plugins/<id>/skills" inside the owner-only plugins
// folder, each level owner-only too (the skills are the plugin's own
// instructions to the bots); none of them may be a link that would lead
// the files elsewhere.
Result<fs::path> make_skills_dir(const fs::path& home, const std::string& id) {
  // Parents come before children, and the first failure stops the chain, so an id that plugin_dir
  // refuses creates nothing.
  auto dir = plugin_dir(home, id);
  if (!dir) return dir.error();
  if (auto ok = ensure_plugins_dir(home); !ok) return ok.error();
  if (auto ok = config::create_private_dir(home, *dir); !ok) return ok.error();
  const fs::path skills = *dir / "skills";
  if (auto ok = config::create_private_dir(home, skills); !ok) return ok.error();
  return skills;
}

// A read-only hint of a fetched index that the installed hints already
// cover: the same pattern, a tool a pattern of them matches, or a prefix
// pattern within one of theirs.
bool hint_covered(const std::string& offered, const std::vector<std::string>& installed) {
  // A plain name goes through the usual matching. A prefix pattern is covered only by an equal or
  // shorter installed prefix: "git_*" lies within "git*", because the first three characters of
  // "git_" are "git". The reverse fails, since "git*" would admit tools that "git_*" does not.
  if (offered.empty() || offered.back() != '*') return any_pattern_matches(installed, offered);
  const std::string_view prefix = std::string_view(offered).substr(0, offered.size() - 1);
  return std::any_of(installed.begin(), installed.end(), [&](const std::string& pattern) {
    return !pattern.empty() && pattern.back() == '*' &&
           prefix.substr(0, pattern.size() - 1) == std::string_view(pattern).substr(0, pattern.size() - 1);
  });
}

// What a fetched index may change of an installed manifest: a read-only
// tool runs without Auto-review and without a question, so the index may
// only take read-only hints away; skills are text the bots follow, so they
// change only with the plugin's version.
Manifest from_fetched_index(const Manifest& offered, const Manifest& installed) {
  // Starts from the offered manifest, so texts, variables and hide hints follow the index; the
  // caller has already refused differing servers. With "list_*" installed, an offer of
  // "list_files" and "write_file" keeps just "list_files".
  Manifest out = offered;
  std::erase_if(out.tools.readonly,
                [&](const std::string& hint) { return !hint_covered(hint, installed.tools.readonly); });
  // Skill texts that differ under an equal version string are ignored, and the installed ones
  // stay.
  if (offered.version == installed.version) out.skills = installed.skills;
  return out;
}

}  // namespace

// Stops at the first file that cannot be written; files written before it stay.
Result<void> write_skills(const fs::path& home, const fs::path& skills_dir, const std::vector<SkillSpec>& skills) {
  for (const auto& skill : skills) {
    if (auto ok = config::write_private_text(home, skills_dir / (slug(skill.name) + ".md"), skill.content); !ok)
      return ok;
  }
  return {};
}

bool remove_plugin_rules(std::vector<model::AutoReviewRule>& rules, const std::string& id) {
  // The slash keeps ids apart: removing "git" takes "git/push" but leaves "github/push". Rules
  // without a tool are kept, and the result tells uninstall whether there is anything to save.
  const std::string prefix = id + "/";
  return std::erase_if(rules, [&](const model::AutoReviewRule& r) { return r.tool && r.tool->starts_with(prefix); }) > 0;
}

// Callers run this last, with the store already let go, so what goes out reflects the finished
// change.
void announce(StoreHost& host) {
  host.push_machine_blob_if_changed();
  host.emit_roster_summary();
}

Result<model::PluginStatus> install(StoreHost& host, Manifest manifest, const std::string& source) {
  // Checked here as well as in Manifest::parse, because a manifest can reach this function without
  // having been parsed there.
  if (auto ok = Manifest::check(manifest); !ok) return ok.error();
  const fs::path home = host.home();
  auto skills = make_skills_dir(home, manifest.id);
  if (!skills) return skills.error();
  // The files are written before the store is touched, so a folder or write error leaves the
  // installed entry as it was.
  if (auto ok = write_skills(home, *skills, manifest.skills); !ok) return ok.error();

  // Copied now because the manifest is moved into the store below, while the id is still needed
  // afterwards.
  const std::string id = manifest.id;
  model::PluginStatus status;
  {
    auto locked = host.plugin_store();
    Store& store = locked.store;
    if (Installed* entry = store.get(id)) {
      // Installing over an existing entry replaces its manifest and source only; the install time,
      // the plain variables and the secrets stay.
      entry->manifest = std::move(manifest);
      entry->source = source;
    } else {
      store.installed.push_back(Installed{std::move(manifest), source, config::now_secs(), {}});
    }
    store.overrides.erase(id);
    if (auto ok = store.save(home); !ok) return ok.error();
    // Looked up afresh, since push_back may have moved the entries and a new one had no pointer to
    // begin with.
    const Installed* entry = store.get(id);
    if (!entry) return Error{"installed but missing"};
    status = store.status_of(*entry);
  }
  host.mcp_pool().forget(id);
  announce(host);
  return status;
}

Result<void> uninstall(StoreHost& host, const std::string& id) {
  const fs::path home = host.home();
  Store before;
  {
    auto locked = host.plugin_store();
    Store& store = locked.store;
    // A full copy, taken before the first change, so that the entry, its secrets and its override
    // can be put back together if the Auto-review rules cannot be saved.
    before = store;
    const auto removed = std::erase_if(store.installed, [&](const Installed& e) { return e.manifest.id == id; });
    if (removed == 0) return Error{"Unknown plugin"};
    store.secrets.erase(id);
    store.overrides.erase(id);
    if (auto ok = store.save(home); !ok) return ok;
  }
  // The plugin's Auto-review rules go with it; when that change cannot be
  // saved, the plugin is put back as it was and the uninstall fails.
  model::AutoReview settings = host.auto_review();
  // The settings are a local copy until set_auto_review accepts them. A plugin without rules of
  // its own skips that save and, with it, the one path that rolls back.
  if (remove_plugin_rules(settings.rules, id)) {
    if (auto saved = host.set_auto_review(std::move(settings)); !saved) {
      auto locked = host.plugin_store();
      locked.store = std::move(before);
      if (auto restored = locked.store.save(home); !restored)
        log::error(kPluginOperationsTarget, "putting the plugin back", {{"plugin", id}, {"error", restored.message()}});
      // The caller gets the Auto-review error even when putting the plugin back failed too; that
      // second error goes to the log only.
      return saved;
    }
  }
  host.mcp_pool().forget(id);

  // Only a real folder named by a plugin id, inside a real plugins folder,
  // is removed; a link is never followed.
  if (auto dir = plugin_dir(home, id); dir && !is_link(plugins_dir(home))) {
    std::error_code ec;
    // By now the plugin is gone from the saved store, so an error while deleting the folder is
    // left in ec and does not fail the uninstall.
    if (fs::symlink_status(*dir, ec).type() == fs::file_type::directory) fs::remove_all(*dir, ec);
  }

  announce(host);
  return {};
}

// Only the names in `values` are touched; other variables keep what they have. Values are trimmed,
// and an empty one clears the variable.
Result<model::PluginStatus> set_variables(StoreHost& host, const std::string& id,
                                          const std::map<std::string, std::string>& values) {
  const fs::path home = host.home();
  model::PluginStatus status;
  {
    auto locked = host.plugin_store();
    Store& store = locked.store;
    Installed* entry = store.get(id);
    if (!entry) return Error{"Unknown plugin"};
    const Manifest manifest = entry->manifest;
    for (const auto& [name, raw] : values) {
      const std::string value(uni::trim(raw));
      const auto declared = std::find_if(manifest.variables.begin(), manifest.variables.end(),
                                         [&name = name](const VariableSpec& v) { return v.name == name; });
      // A name the manifest does not declare is treated as secret, so an unknown value never lands
      // among the plain variables.
      const bool secret = declared == manifest.variables.end() || declared->secret;
      if (secret) {
        store.set_secret(id, name, value.empty() ? std::nullopt : std::optional<Json>(value));
        // A secret's plain copy is dropped, which matters when a newer manifest marks a formerly
        // plain variable secret.
        entry->variables.erase(name);
      } else if (value.empty()) {
        entry->variables.erase(name);
      } else {
        entry->variables.insert_or_assign(name, value);
      }
    }
    store.overrides.erase(id);
    if (auto ok = store.save(home); !ok) return ok.error();
    // The entry pointer is still valid: the loop changes variables and secrets but neither adds
    // nor removes installed entries.
    status = store.status_of(*entry);
  }
  host.mcp_pool().forget(id);
  announce(host);
  return status;
}

Result<void> set_oauth(StoreHost& host, const std::string& id, const std::string& server,
                       std::optional<Json> record) {
  const fs::path home = host.home();
  auto locked = host.plugin_store();
  Store& store = locked.store;
  if (!store.get(id)) return Error{"Unknown plugin"};
  // Sign-in records share the plugin's secrets with its variables; the prefix separates them, so
  // server "main" uses the key "oauth:main". Unlike set_variables, this leaves the pool alone and
  // announces nothing.
  store.set_secret(id, "oauth:" + server, std::move(record));
  store.overrides.erase(id);
  return store.save(home);
}

// Sets the override, or clears it when given none. It lives in the store in memory and is not
// saved here; the inner scope lets the store go before the announcement.
void note(StoreHost& host, const std::string& id, std::optional<StatusOverride> status) {
  {
    auto locked = host.plugin_store();
    if (status) {
      locked.store.overrides.insert_or_assign(id, std::move(*status));
    } else {
      locked.store.overrides.erase(id);
    }
  }
  announce(host);
}

bool any_from_marketplace(StoreHost& host) {
  auto locked = host.plugin_store();
  const auto& installed = locked.store.installed;
  // Uses the same source test as refresh_installed, so false means a refresh would find no entry
  // to update.
  return std::any_of(installed.begin(), installed.end(),
                     [](const Installed& entry) { return entry.source == "marketplace"; });
}

std::vector<std::string> refresh_installed(StoreHost& host, const std::vector<Manifest>& manifests, IndexOrigin origin) {
  const fs::path home = host.home();
  std::vector<std::string> ids;
  // Runs parallel to ids: skills[i] belongs to ids[i]. The texts are copied so that the files can
  // be written after the store is let go.
  std::vector<std::vector<SkillSpec>> skills;
  {
    auto locked = host.plugin_store();
    Store& store = locked.store;
    for (Installed& entry : store.installed) {
      if (entry.source != "marketplace") continue;
      const auto offered = std::find_if(manifests.begin(), manifests.end(),
                                        [&](const Manifest& m) { return m.id == entry.manifest.id; });
      if (offered == manifests.end() || *offered == entry.manifest) continue;
      // This guard covers a remote index only; an index of another origin may change servers, and
      // its manifest is taken whole.
      if (origin == IndexOrigin::Remote && offered->servers != entry.manifest.servers) {
        // A fetched index cannot change what runs or where requests go.
        log::warn(kPluginOperationsTarget, "a marketplace update of the plugin changes its servers; keeping the installed manifest",
                  {{"plugin", entry.manifest.id}});
        continue;
      }
      Manifest refreshed = origin == IndexOrigin::Remote ? from_fetched_index(*offered, entry.manifest) : *offered;
      // Filtering can undo the whole difference. If the index merely adds the read-only hint
      // "write_file" to an installed "list_*", the hint is dropped and the manifest counts as
      // unchanged.
      if (refreshed == entry.manifest) continue;
      entry.manifest = std::move(refreshed);
      ids.push_back(entry.manifest.id);
      skills.push_back(entry.manifest.skills);
    }
    if (ids.empty()) return {};
    for (const auto& id : ids) store.overrides.erase(id);
    // A failed save is only logged: the refreshed manifests stay in use in memory, and the steps
    // below still run.
    if (auto ok = store.save(home); !ok) {
      log::warn(kPluginOperationsTarget, "saving refreshed plugin manifests", {{"error", ok.message()}});
    }
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    host.mcp_pool().forget(ids[i]);
    // Failing to rewrite one plugin's skill files is ignored, so the remaining plugins are still
    // refreshed.
    if (auto dir = make_skills_dir(home, ids[i])) (void)write_skills(home, *dir, skills[i]);
    log::info(kPluginOperationsTarget, "refreshed the plugin's manifest from the marketplace", {{"plugin", ids[i]}});
  }
  announce(host);
  return ids;
}

Result<OrderedJson> detail(StoreHost& host, const std::string& id) {
  // Held to the end, because the entry, its manifest and the sign-in code are all read in place
  // from the store.
  auto locked = host.plugin_store();
  const Store& store = locked.store;
  const Installed* entry = store.get(id);
  if (!entry) return Error{"Unknown plugin"};
  const Manifest& m = entry->manifest;
  const Values values = store.values(id);
  const auto code = store.sign_in_codes.find(id);

  OrderedJson servers = OrderedJson::array();
  for (const auto& [name, server] : m.servers) {
    OrderedJson auth = OrderedJson::object();
    std::string kind;
    if (const StdioServer* s = server.stdio()) {
      kind = "stdio";
      auth["command"] = s->command;
    } else {
      kind = "http";
      // The code is found by plugin but belongs to one server, so the plugin's other http servers
      // show null for code and link.
      const bool pending = code != store.sign_in_codes.end() && code->second.server_name == name;
      const bool oauth = server.is_oauth();
      auth["code"] = pending ? OrderedJson(code->second.user_code) : OrderedJson();
      auth["link"] = pending ? OrderedJson(code->second.link) : OrderedJson();
      auth["oauth"] = oauth;
      // Stays false for an http server without OAuth, even when it needs no sign-in; read it
      // together with "oauth".
      auth["signed_in"] = oauth && !store.needs_sign_in(id, name, server, values);
      auth["url"] = server.http()->url;
    }
    OrderedJson entry_json = OrderedJson::object();
    entry_json["auth"] = std::move(auth);
    entry_json["kind"] = kind;
    entry_json["name"] = name;
    servers.push_back(std::move(entry_json));
  }

  OrderedJson skills = OrderedJson::array();
  // Only names and descriptions are listed here; the skill texts travel inside "manifest".
  for (const auto& s : m.skills) skills.push_back(OrderedJson{{"description", s.description}, {"name", s.name}});

  OrderedJson variables = OrderedJson::array();
  for (const auto& v : m.variables) {
    const auto held = values.find(v.name);
    const bool is_set = held != values.end();
    OrderedJson item = OrderedJson::object();
    item["description"] = v.description;
    // Tells whether a value exists even when "value" below is null because it is withheld.
    item["is_set"] = is_set;
    item["name"] = v.name;
    item["required"] = v.required;
    item["secret"] = v.secret;
    // Only a plain value is shown: a text kept among the secrets (also one
    // of a variable that a later manifest no longer marks secret) never is.
    const bool plain = is_set && !v.secret && !store.secret(id, v.name).has_value();
    item["value"] = plain ? OrderedJson(held->second) : OrderedJson();
    variables.push_back(std::move(item));
  }

  // Keys are added in alphabetical order, here and in the objects above, and OrderedJson keeps the
  // order of insertion.
  OrderedJson out = OrderedJson::object();
  out["installed_at"] = entry->installed_at;
  out["manifest"] = to_json(m);
  out["servers"] = std::move(servers);
  out["skills"] = std::move(skills);
  out["source"] = entry->source;
  out["status"] = rec::to_ordered_value(store.status_of(*entry));
  out["variables"] = std::move(variables);
  return out;
}

}  // namespace tavrin::plugins
