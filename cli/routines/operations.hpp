// What the app and a bot can do with routines: create, edit, pause and
// resume, delete, run at once, and read a schedule text for the app's
// schedule field. Every failure is a sentence shown unchanged to the user
// or the bot; every change goes through the application state's routine
// operations, which save, push and announce the roster.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/model/job.hpp"
#include "cli/model/routine.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::routines {

using tavrin_platform::Json;
using tavrin_platform::Result;

inline constexpr std::size_t kMaxPerBot = 20;
inline constexpr std::size_t kMaxNameChars = 60;
inline constexpr const char* kJobKind = "routine";

// Whether two routine names count as the same: equal bytes once ASCII
// letters are folded.
bool same_name(std::string_view a, std::string_view b);

// White-space runs collapsed to one space and trimmed; at most 60
// characters.
Result<std::string> clean_name(std::string_view name);

Result<model::Routine> create(app::App& app, const std::string& bot_id, const std::string& name,
                              const std::string& schedule, const std::string& prompt, bool enabled);

// Changes the given parts; a prompt that is blank counts as not given. A
// new schedule counts from the edit.
Result<model::Routine> edit(app::App& app, const std::string& routine_id, const std::optional<std::string>& name,
                            const std::optional<std::string>& schedule, const std::optional<std::string>& prompt);

// Pauses or resumes; a resumed routine counts its schedule from now, so
// runs missed while paused are not made up. Either way the pause reason
// goes.
Result<model::Routine> set_enabled(app::App& app, const std::string& routine_id, bool enabled);

// Deletes the routine (the operation the app calls "delete").
Result<void> remove(app::App& app, const std::string& routine_id);

// Starts a run now, here or on the bot's Runner, also for a paused
// routine; refused while a run of it is going.
Result<void> run_now(app::App& app, const std::string& routine_id);

// {"next_run_at": the next run after now or null, "schedule": the canonical
// text, "text": the schedule in words}.
Result<Json> describe(std::string_view schedule);
Result<Json> describe(std::string_view schedule, std::int64_t now);

// The job of one run, in the bot's direct chat (made when missing);
// `now` stamps it.
Result<model::Job> job_for(app::App& app, const model::Routine& routine);
Result<model::Job> job_for(app::App& app, const model::Routine& routine, double now);

}  // namespace tavrin::routines
