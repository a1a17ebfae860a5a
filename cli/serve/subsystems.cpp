/*
 * Builds the ordered list of installers that fit an App with its subsystems; nothing is installed
 * until a caller runs them.
 */
#include "cli/serve/subsystems.hpp"

#include "cli/identity/pairing_registry.hpp"
#include "cli/marketplace/effective.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/plugins/mcp/sign_in_clock.hpp"
#include "cli/requests/ask.hpp"
#include "cli/requests/taken_in.hpp"
#include "cli/runtime/remote_jobs.hpp"

namespace tavrin::serve {

std::vector<app::Installer> subsystems(SubsystemOptions options) {
  // The shell's entry captures `options` by copy, because the installers run after this function
  // has returned and its parameter is gone.
  return {
      &pairing::install,
      &runtime::install_result_waiters,
      &requests::install_waiters,
      &requests::install_taken_in,
      &plugins::mcp::install_questions,
      &plugins::mcp::install_sign_in_clock,
      &marketplace::install_remote_cache,
      [options](app::App& app) { return shell::install(app, options.session_limits, options.session_timings); },
      // Installed last, so that it goes first when the App goes.
      [](app::App& app) -> tavrin_platform::Result<void> {
        app.install<plugins::mcp::Pool>();
        return {};
      },
  };
}

}  // namespace tavrin::serve
