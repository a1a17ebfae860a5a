/*
 * Routes plugin operations to the Runner that holds the plugins and performs them there.
 * `on_runner` compares the Runner's id with this Device's: on a match it calls `serve_request`
 * directly, otherwise it goes through `requests::ask`. `serve_request` picks the work by verb, so
 * local and remote callers get the same checks and error texts. It runs to its end without
 * suspending, and bad input comes back as an `Error`.
 */
#include "cli/requests/runner_requests.hpp"

#include "cli/plugins/mcp/questions.hpp"
#include "cli/plugins/mcp/sign_in_flow.hpp"

#include <map>
#include <optional>
#include <utility>

#include "cli/app/app.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/requests/ask.hpp"
#include "cli/model/body_keys.hpp"
#include "platform/record.hpp"

namespace tavrin::plugins {

namespace rec = tavrin_platform::record;
using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;

namespace {

using requests::body_string;
using requests::body_value;

Result<Json> status_json(const Result<model::PluginStatus>& status) {
  // Passes an error through and turns a status into JSON, the form in which a result can travel in
  // a response.
  if (!status) return status.error();
  return rec::to_value(*status);
}

Result<Json> connect_plugin(app::App& app, const Json& body) {
  const auto plugin_id = body_string(body, "plugin_id");
  if (!plugin_id) return Error{"missing plugin_id"};
  std::string server;
  // A server named in the body wins and is not looked up here; without one, the plugin's manifest
  // decides.
  if (auto named = body_string(body, "server")) {
    server = std::move(*named);
  } else {
    auto found = app.with_plugins([&](const Store& store) -> Result<std::string> {
      const Installed* entry = store.get(*plugin_id);
      if (!entry) return Error{"Unknown plugin"};
      const auto* oauth = entry->manifest.oauth_server();
      if (!oauth) return Error{entry->manifest.name + " has nothing to sign in to."};
      // The name is copied into the result, so no pointer into the store is used after the
      // callback returns.
      return oauth->first;
    });
    if (!found) return found.error();
    server = std::move(*found);
  }
  auto started = mcp::connect_oauth_for_card(app, *plugin_id, server, std::nullopt);
  if (!started) return started.error();
  return Json{{"message", *started}};
}

}  // namespace

tavrin_platform::Task<Result<Json>> on_runner(app::App& app, std::string runner_id, std::string verb, Json body) {
  // A Device without an id of its own matches no Runner and takes the asking path.
  if (const auto me = app.this_device_id(); me && *me == runner_id) co_return serve_request(app, verb, body);
  co_return co_await requests::ask(app, std::move(runner_id), std::move(verb), std::move(body));
}

Result<Json> serve_request(app::App& app, const std::string& verb, const Json& body) {
  if (verb == "plugins.detail") {
    const auto plugin_id = body_string(body, "plugin_id");
    if (!plugin_id) return Error{"missing plugin_id"};
    auto detail = plugins::detail(app, *plugin_id);
    if (!detail) return detail.error();
    return tavrin_platform::to_sorted(*detail);
  }
  if (verb == "plugins.install") {
    // A missing "manifest" key arrives as null, and it is up to `parse` to accept or reject it.
    auto manifest = Manifest::parse(body_value(body, "manifest"));
    if (!manifest) return manifest.error();
    const std::string source = body_string(body, "source").value_or("inline");
    return status_json(install(app, std::move(*manifest), source));
  }
  if (verb == "plugins.connect") return connect_plugin(app, body);
  if (verb == "plugins.uninstall") {
    const auto plugin_id = body_string(body, "plugin_id");
    if (!plugin_id) return Error{"missing plugin_id"};
    if (auto removed = uninstall(app, *plugin_id); !removed) return removed.error();
    // Success has nothing to report, so the answer is JSON null; failure is told apart by the
    // `Error`, not by the body.
    return Json(nullptr);
  }
  if (verb == "plugins.variables") {
    std::map<std::string, std::string> values;
    // `from_value` throws when the value does not fit a map of strings. It is caught here because
    // callers expect a `Result`, and an exception would end the serving task before it answers.
    try {
      values = rec::from_value<std::map<std::string, std::string>>(body_value(body, "variables"));
    } catch (const rec::Error& e) {
      return Error{"variables: " + e.message()};
    }
    const auto plugin_id = body_string(body, "plugin_id");
    if (!plugin_id) return Error{"missing plugin_id"};
    return status_json(set_variables(app, *plugin_id, values));
  }
  if (verb == "permission.answer") return mcp::answer_request(app, body);
  return Error{"Unknown request " + verb};
}

}  // namespace tavrin::plugins
