// The subsystems' parts of the App, in the order every App is loaded with:
// the pairings, the waiters for Runners' results and for requests, the ids
// taken in from the relay, the permission questions, the sign-ins' clock,
// the marketplace's remote index, the command sessions and the MCP pool.
#pragma once

#include <vector>

#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"

namespace tavrin::serve {

struct SubsystemOptions {
  // The command registry's limits and its watchers' rhythm.
  shell::Limits session_limits{};
  shell::Timings session_timings{};
};

// The installers for App::load (LoadOptions::installers).
std::vector<app::Installer> subsystems(SubsystemOptions options = {});

}  // namespace tavrin::serve
