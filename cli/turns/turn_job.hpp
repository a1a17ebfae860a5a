// One turn of one bot in one chat, run as a job on the bot's Runner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/model/job.hpp"
#include "cli/model/provider_kinds.hpp"
#include "cli/runtime/jobs.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// A turn's outcome indexes are the job runtime's.
using runtime::kError;
using runtime::kPass;
using runtime::kSent;

// Runs the job's turn; the caller holds the chat's lock.
tavrin_platform::Task<int> run_job(std::shared_ptr<app::App> app, model::Job job,
                                   tavrin_platform::CancellationToken cancel);

// The job runtime's hooks into the turns: run_job, and steering by
// hear_user_message. Whatever starts jobs installs it (runtime::use_turn_runner).
runtime::TurnRunner turn_runner();

// The daily-log line of a turn, or none.
std::optional<std::string> turn_log_line(const std::optional<std::string>& reply,
                                         const std::vector<std::string>& tools, bool failed);

// How the app names a provider kind in Settings.
using model::provider_display_name;

}  // namespace tavrin::turns
