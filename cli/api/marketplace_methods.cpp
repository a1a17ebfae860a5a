// "marketplace" and "plugins.install".
#include <algorithm>
#include <utility>

#include "cli/api/dispatch.hpp"
#include "cli/api/marketplace_entries.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/marketplace/effective.hpp"
#include "cli/marketplace/search.hpp"
#include "cli/requests/runner_requests.hpp"
#include "cli/model/schedule.hpp"
#include "platform/record.hpp"

namespace tavrin::api {

namespace rec = tavrin_platform::record;

// With Device A holding x and y and Device B holding y, the entry for y gets ["A", "B"] and the
// entry for x gets ["A"]. A plugin installed nowhere gets an empty array, never a missing key.
Json plugin_entry(const plugins::Manifest& manifest, const std::vector<DevicePlugins>& devices) {
  Json entry = rec::to_value(manifest);
  Json installed_on = Json::array();
  for (const auto& d : devices) {
    if (std::find(d.plugin_ids.begin(), d.plugin_ids.end(), manifest.id) != d.plugin_ids.end()) {
      installed_on.push_back(d.device_id);
    }
  }
  entry["installed_on"] = std::move(installed_on);
  return entry;
}

Json template_entry(const marketplace::BotTemplate& bot) {
  Json entry = rec::to_value(bot);
  if (auto routines = entry.find("routines"); routines != entry.end()) {
    // `i` indexes both the JSON array and the typed routines, so the loop stops at the shorter
    // one. The schedule is parsed from the typed routine and the words are written into the JSON
    // beside it.
    for (std::size_t i = 0; i < routines->size() && i < bot.routines.size(); ++i) {
      const auto parsed = schedule::parse(bot.routines[i].schedule);
      (*routines)[i]["schedule_text"] = parsed ? Json(parsed.schedule->describe()) : Json(nullptr);
    }
  }
  return entry;
}

// A missing, empty or non-string query searches with an empty string rather than failing.
tavrin_platform::Task<Outcome> marketplace_list(app::App& app, std::string, Json params) {
  const std::string query = opt_string(params, "query").value_or("");
  const marketplace::Index index = co_await marketplace::index(app);
  // Copies just the ids out of the state, after the index has been awaited, so no reference into
  // the state is held across the suspension or while the entries are built.
  const auto devices = app.with_state([](const app::State& state) {
    std::vector<DevicePlugins> out;
    out.reserve(state.devices.size());
    for (const auto& d : state.devices) {
      DevicePlugins entry{d.id, {}};
      for (const auto& p : d.plugins) entry.plugin_ids.push_back(p.id);
      out.push_back(std::move(entry));
    }
    return out;
  });
  Json plugin_entries = Json::array();
  // The searches yield pointers and decide the order of the entries; `index` stays a local of this
  // coroutine until both lists are converted to JSON.
  for (const auto* m : marketplace::search_plugins(index.plugins, query)) plugin_entries.push_back(plugin_entry(*m, devices));
  Json bot_entries = Json::array();
  for (const auto* b : marketplace::search_bots(index.bots, query)) bot_entries.push_back(template_entry(*b));
  Json out = Json::object();
  out["plugins"] = std::move(plugin_entries);
  out["bots"] = std::move(bot_entries);
  co_return out;
}

// The manifest comes either inline in the request or by id from the marketplace, and is then sent
// to the Runner named by "runner_id". Failures on the way, such as an unreadable manifest or an
// unknown plugin, end the request before the Runner is asked.
tavrin_platform::Task<Outcome> plugins_install(app::App& app, std::string, Json params) {
  auto runner_id = string(params, "runner_id");
  if (!runner_id) co_return runner_id.error();
  plugins::Manifest manifest;
  // Presence alone decides: a "manifest" of null still goes to the parser and does not fall back
  // to "plugin_id".
  if (has_key(params, "manifest")) {
    auto parsed = plugins::Manifest::parse(params["manifest"]);
    if (!parsed) co_return parsed.error();
    manifest = std::move(*parsed);
  } else {
    auto plugin_id = string(params, "plugin_id");
    if (!plugin_id) co_return plugin_id.error();
    const marketplace::Index index = co_await marketplace::index(app);
    const plugins::Manifest* offered = index.plugin(*plugin_id);
    if (!offered) co_return tavrin_platform::Error{"No plugin " + *plugin_id + " in the marketplace"};
    // A copy is needed because `offered` points into `index`, which ends with this branch.
    manifest = *offered;
  }
  const std::string source = has_key(params, "plugin_id") ? "marketplace" : "inline";

  Json body = Json::object();
  body["manifest"] = rec::to_value(manifest);
  body["source"] = source;
  // The Runner gets the full manifest, not just an id, so it need not look the plugin up. Its
  // answer is returned under "status".
  auto answer = co_await plugins::on_runner(app, *runner_id, "plugins.install", std::move(body));
  if (!answer) co_return answer.error();
  Json out = Json::object();
  out["status"] = std::move(*answer);
  co_return out;
}

}  // namespace tavrin::api
