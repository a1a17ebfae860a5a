// Plugin operations carried to the Runner that holds the plugins: run here
// when the Runner is this Device, otherwise sent as a request and awaited.
// The Runner answers every such request, and the permission answers for
// cards of its bots, through `serve_request`.
#pragma once

#include <string>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins {

// Runs the verb on the Runner and gives its answer or error text; waits
// for another Device without holding any lock.
tavrin_platform::Task<tavrin_platform::Result<tavrin_platform::Json>> on_runner(app::App& app, std::string runner_id,
                                                                                std::string verb,
                                                                                tavrin_platform::Json body);

// The Runner's side: "plugins.detail", "plugins.install", "plugins.connect",
// "plugins.uninstall", "plugins.variables" and "permission.answer"; any
// other verb gives "Unknown request {verb}". Keys are read as JSON
// indexing reads them: a missing key, or a body that is no object, is null.
tavrin_platform::Result<tavrin_platform::Json> serve_request(app::App& app, const std::string& verb,
                                                             const tavrin_platform::Json& body);

}  // namespace tavrin::plugins
