/*
 * Checks and applies what users and bots ask of routines, and builds the job for a run. `create`
 * and `edit` clean and validate their input first and only then touch the application state, so a
 * refused call changes nothing. Schedule texts are parsed and stored in canonical form, while
 * `describe` gives the same parse back for display. `run_now` goes through `job_for`, which ties
 * the job to the bot's direct chat, and then starts the turn.
 */
#include "cli/routines/operations.hpp"

#include <utility>

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/model/message.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/model/schedule.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::routines {

namespace uni = tavrin_platform::unicode;
using tavrin_platform::Error;

namespace {

// The bot's other routine under the same name, if any.
bool name_taken(app::App& app, const std::string& bot_id, const std::string& name,
                const std::string& except_id = {}) {
  for (const auto& r : app.routines_of(bot_id)) {
    // `except_id` leaves out the routine being edited, so it can keep its name or change only the
    // case, as from "news" to "News".
    if (r.id != except_id && same_name(r.name, name)) return true;
  }
  return false;
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) { return tavrin_platform::text::equals_ascii_folded(a, b); }

Result<std::string> clean_name(std::string_view name) {
  std::string cleaned = uni::collapse_white_space(name);
  if (cleaned.empty()) return Error{"Give the routine a name."};
  // Measured after collapsing, so padding does not use up the limit: "  Morning   news " counts as
  // the 12 characters of "Morning news". Exactly 60 passes and 61 is refused.
  if (uni::count_chars(cleaned) > kMaxNameChars) {
    return Error{"Keep the name under " + std::to_string(kMaxNameChars) + " characters."};
  }
  return cleaned;
}

Result<model::Routine> create(app::App& app, const std::string& bot_id, const std::string& name,
                              const std::string& schedule, const std::string& prompt, bool enabled) {
  auto cleaned = clean_name(name);
  if (!cleaned) return cleaned.error();
  const std::string task(uni::trim(prompt));
  if (task.empty()) return Error{"Say what the routine should do on each run."};
  auto parsed = schedule::parse(schedule);
  if (!parsed) return Error{parsed.error};
  if (!app.bot(bot_id)) return Error{"Unknown bot"};
  const auto mine = app.routines_of(bot_id);
  // With 19 routines one more is accepted; with 20 the call is refused. Paused routines count too,
  // if `routines_of` lists them.
  if (mine.size() >= kMaxPerBot) {
    return Error{"A bot keeps at most " + std::to_string(kMaxPerBot) + " routines. Delete one first."};
  }
  if (name_taken(app, bot_id, *cleaned)) {
    return Error{"A routine named " + uni::quoted(*cleaned) + " already exists. Pick another name or edit that one."};
  }
  model::Routine routine;
  routine.bot_id = bot_id;
  routine.name = std::move(*cleaned);
  routine.prompt = task;
  // The canonical text is stored instead of what was typed, so different spellings of one schedule
  // are kept alike.
  routine.schedule = parsed.schedule->canonical();
  routine.is_enabled = enabled;
  // One clock reading serves both stamps, so a new routine's schedule counts from its creation.
  routine.enabled_at = routine.created_at = config::now_secs();
  return app.insert_routine(std::move(routine));
}

Result<model::Routine> edit(app::App& app, const std::string& routine_id, const std::optional<std::string>& name,
                            const std::optional<std::string>& schedule, const std::optional<std::string>& prompt) {
  auto routine = app.routine(routine_id);
  if (!routine) return Error{"Unknown routine"};
  // Each new value is gathered in an optional and applied together at the end; an error in the
  // schedule therefore cannot leave a changed name behind.
  std::optional<std::string> new_name;
  if (name) {
    auto cleaned = clean_name(*name);
    if (!cleaned) return cleaned.error();
    if (name_taken(app, routine->bot_id, *cleaned, routine->id)) {
      return Error{"A routine named " + uni::quoted(*cleaned) + " already exists."};
    }
    new_name = std::move(*cleaned);
  }
  std::optional<std::string> new_schedule;
  if (schedule) {
    auto parsed = schedule::parse(*schedule);
    if (!parsed) return Error{parsed.error};
    new_schedule = parsed.schedule->canonical();
  }
  std::optional<std::string> new_prompt;
  if (prompt) {
    std::string task(uni::trim(*prompt));
    if (!task.empty()) new_prompt = std::move(task);
  }
  // Reached also when only a blank prompt was passed, since that was not taken as a change above.
  if (!new_name && !new_schedule && !new_prompt) return Error{"Pass a new name, schedule, or prompt."};
  const double now = config::now_secs();
  return app.update_routine(routine_id, [&](model::Routine& r) {
    if (new_name) r.name = *new_name;
    if (new_schedule) {
      r.schedule = *new_schedule;
      // Moves with any schedule that is passed, even one equal to the stored text; a new name or
      // prompt alone leaves the starting point as it was.
      r.enabled_at = now;
    }
    if (new_prompt) r.prompt = *new_prompt;
  });
}

Result<model::Routine> set_enabled(app::App& app, const std::string& routine_id, bool enabled) {
  const double now = config::now_secs();
  return app.update_routine(routine_id, [&](model::Routine& r) {
    // Only the step from paused to enabled moves the starting point. Enabling a routine that is
    // already on must not, or repeated calls would keep pushing its schedule back.
    if (enabled && !r.is_enabled) r.enabled_at = now;
    r.is_enabled = enabled;
    r.paused_reason.reset();
  });
}

Result<void> remove(app::App& app, const std::string& routine_id) { return app.delete_routine(routine_id); }

Result<void> run_now(app::App& app, const std::string& routine_id) {
  auto routine = app.routine(routine_id);
  if (!routine) return Error{"Unknown routine"};
  // Checked before the job is built, so a refusal does not create a direct chat as a side effect.
  if (app.is_routine_running(routine->id)) return Error{routine->name + " is running right now."};
  auto job = job_for(app, *routine);
  if (!job) return job.error();
  // `shared_from_this` needs the App to be owned by a shared pointer; the turn gets a share of its
  // own, as it may outlast this call.
  runtime::start_turn(app.shared_from_this(), std::move(*job));
  return {};
}

Result<Json> describe(std::string_view schedule) {
  // The clock gives seconds as a double, while the schedule code counts in whole 64-bit seconds.
  return describe(schedule, tavrin::schedule::saturating_seconds(config::now_secs()));
}

Result<Json> describe(std::string_view text, std::int64_t now) {
  auto parsed = schedule::parse(text);
  if (!parsed) return Error{parsed.error};
  const auto next = parsed.schedule->next_after(now);
  Json out = Json::object();
  // A schedule with no further run gives null, so the key is present either way.
  out["next_run_at"] = next ? Json(static_cast<double>(*next)) : Json(nullptr);
  out["schedule"] = parsed.schedule->canonical();
  out["text"] = parsed.schedule->describe();
  return out;
}

Result<model::Job> job_for(app::App& app, const model::Routine& routine) {
  return job_for(app, routine, config::now_secs());
}

Result<model::Job> job_for(app::App& app, const model::Routine& routine, double now) {
  auto chat = app.dm_with(routine.bot_id);
  if (!chat) return chat.error();
  model::Job job;
  // Each run gets a fresh id, because jobs taken in from the relay are told apart by id and a
  // repeated one would not run again.
  job.id = "job-" + model::uuid_v4();
  job.chat_id = chat->id;
  job.bot_id = routine.bot_id;
  job.kind = kJobKind;
  job.routine_id = routine.id;
  job.requested_by = app.this_device_id().value_or("");
  job.created_at = now;
  return job;
}

}  // namespace tavrin::routines
