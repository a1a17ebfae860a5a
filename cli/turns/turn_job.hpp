// One turn of one bot in one chat, run as a job on the bot's Runner.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/model/job.hpp"
#include "cli/model/provider_kinds.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::turns {

// Outcome indexes: a reply was posted, the bot stayed silent, or not.
inline constexpr int kSent = 0;
inline constexpr int kPass = 1;
inline constexpr int kError = 2;

// Runs the job's turn; the caller holds the chat's lock.
tavrin_platform::Task<int> run_job(std::shared_ptr<app::App> app, model::Job job,
                                   tavrin_platform::CancellationToken cancel);

// The daily-log line of a turn, or none.
std::optional<std::string> turn_log_line(const std::optional<std::string>& reply,
                                         const std::vector<std::string>& tools, bool failed);

// How the app names a provider kind in Settings.
using model::provider_display_name;

}  // namespace tavrin::turns
