// The one-shot commands of the command line, run in the main task after the
// application state has loaded. Each prints its own lines on standard
// output; a failure is returned and printed by the caller as "Error: ...".
#pragma once

#include <memory>
#include <string>

#include "cli/commands/command_line.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::commands {

using tavrin_platform::Result;
using tavrin_platform::Task;
using AppPtr = std::shared_ptr<app::App>;

Task<Result<void>> identity_new(AppPtr app, command_line::IdentityNew command);
Task<Result<void>> identity_restore(AppPtr app, command_line::IdentityRestore command);
Result<void> identity_show(app::App& app);
Task<Result<void>> pair(AppPtr app, command_line::Pair command);
Task<Result<void>> provider_set(AppPtr app, command_line::ProviderSet command);
Task<Result<void>> provider_remove(AppPtr app, command_line::ProviderRemove command);
Result<void> provider_list(app::App& app);
Result<void> status(app::App& app);
Task<Result<void>> doctor(AppPtr app);

// Runs the sync task once, for at most 8 seconds, so that what a command
// queued reaches the relay before the process ends.
Task<void> flush_outbox_once(AppPtr app);

// One line per element of an array: "kind" left-aligned in 10 columns, a
// blank, "detail". Anything else prints nothing.
std::string provider_lines(const tavrin_platform::Json& providers);

// Reads one line from standard input, trimmed; on a terminal after the
// prompt "API key: " with echo off.
Result<std::string> read_api_key();

}  // namespace tavrin::commands
