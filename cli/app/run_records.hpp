// The two traces a run leaves on its routine: when the last run started and
// how the last run that ended on the bot's Runner went. Each is one locked
// change of the roster, saved, pushed to the other Devices and announced.
#pragma once

#include <string>

#include "cli/model/routine.hpp"
#include "platform/result.hpp"

namespace tavrin::app {

class App;

// `last_run_at` = now (the process clock, or `now` in Unix seconds).
tavrin_platform::Result<model::Routine> routine_started(App& app, const std::string& routine_id);
tavrin_platform::Result<model::Routine> routine_started(App& app, const std::string& routine_id, double now);

// `last_outcome` = the outcome word ("sent", "pass" or "error").
tavrin_platform::Result<model::Routine> routine_finished(App& app, const std::string& routine_id,
                                                         const std::string& outcome);

// The word of an outcome index: 0 "sent", 1 "pass", anything else "error".
std::string outcome_word(int outcome);

}  // namespace tavrin::app
