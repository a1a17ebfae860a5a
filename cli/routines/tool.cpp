/*
 * Turns one tool call of a bot into an operation on that bot's own routines. execute only forwards
 * to call, which reads the action, finds the routine among those of bot_, hands the change to the
 * functions in routines:: and words the reply. A success carries a text, a short summary and,
 * where a single routine is concerned, its id; a refusal becomes a tool error with the message it
 * got. The schema requires nothing but the action, so each branch checks for the arguments it
 * needs.
 */
#include "cli/routines/tool.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "agent/tools/tool_args.hpp"
#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/routines/operations.hpp"
#include "cli/model/schedule.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace uni = tavrin_platform::unicode;
using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tool::ToolResult;
using tavrin_agent::tools::given_arg;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::trimmed_arg;
using tavrin_platform::Json;

namespace {

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// The details hold a routine_id only when one is passed; the list replies leave it out, so a
// reader has to treat it as optional.
ToolOutcome answer(std::string text, std::string summary, const std::optional<std::string>& routine_id) {
  Json details = {{"summary", std::move(summary)}};
  if (routine_id) details["routine_id"] = *routine_id;
  return ToolResult::text(std::move(text)).with_details(std::move(details));
}

}  // namespace

std::string Routines::description() const {
  // The model learns the tool from this text, so the actions named here must stay in step with the
  // schema's enum and the branches of call.
  return "Your routines: tasks you run on a schedule in your direct chat with the user, with nobody typing. list "
         "shows them; create takes a name, a schedule, and a prompt (the task, written as an instruction to "
         "yourself, with everything a run needs since the user is not there to answer); edit changes any of those "
         "on an existing one; pause, resume, run (a run right now), and delete take the routine's name. A schedule "
         "is every 30m, every 2h, every 1d, or five cron fields in your Runner's local time (0 9 * * 1-5 is "
         "weekdays at 9:00 AM); at most one run per five minutes. Set one up when the user asks for something "
         "regular, and tell them the schedule in words.";
}

Json Routines::parameters() const {
  Json properties = {
      {"action",
       {{"type", "string"}, {"enum", {"list", "create", "edit", "pause", "resume", "run", "delete"}}}},
      {"routine", string_property("The routine's name, for edit, pause, resume, run, and delete")},
      {"name", string_property("A short name, for create or a rename")},
      {"schedule", string_property("every 30m, every 2h, every 1d, or five cron fields like 0 9 * * 1-5")},
      {"prompt", string_property("What to do on each run, as an instruction to yourself")},
      {"enabled", {{"type", "boolean"}, {"description", "create: start it on (default) or paused"}}},
  };
  // Which other arguments are needed depends on the action, which this schema does not express;
  // call reports a missing one by name.
  return Json{{"type", "object"},
              {"properties", std::move(properties)},
              {"required", {"action"}},
              {"additionalProperties", false}};
}

tavrin_platform::Task<ToolOutcome> Routines::execute(std::string, Json args, tavrin_platform::CancellationToken,
                                                     tavrin_agent::tool::OnUpdate) const {
  // Nothing is awaited, so the work is done within this one step; the call id, the token and the
  // update callback are not used.
  co_return call(args);
}

ToolOutcome Routines::call(const Json& args) const {
  const std::string action = trimmed_arg(args, "action");
  // The same rule as in the scheduler's pass: an empty clock means the process time, and a time
  // before 1970 counts as 0.
  const std::int64_t now = tavrin::schedule::saturating_seconds(std::max(0.0, now_ ? now_() : config::now_secs()));
  app::App& app = *app_;

  const auto line = [&](const model::Routine& r) {
    const auto next = r.next_run_at();
    // A routine without a next run is shown as "paused" in place of a time.
    return r.name + " · " + schedule::in_words(r.schedule) + " · " +
           (next ? "next run " + schedule::when_label(*next, now) : std::string("paused"));
  };
  // The routine the bot names, by name in any ASCII case or by id.
  const auto find = [&](const std::string& wanted) -> tavrin_platform::Result<model::Routine> {
    const auto mine = app.routines_of(bot_.id);
    // Answered apart from the error below, which would otherwise end in an empty list of names.
    if (mine.empty()) return tavrin_platform::Error{"You have no routines yet."};
    std::string names;
    for (const auto& r : mine) {
      // Name and id are tested together for each routine, so the first hit in list order wins,
      // even if a later routine has the wanted text as its id.
      if (routines::same_name(r.name, wanted) || r.id == wanted) return r;
      if (!names.empty()) names += ", ";
      // The names are collected while searching; the list is complete exactly when no routine
      // matched, which is the only case that uses it.
      names += r.name;
    }
    return tavrin_platform::Error{"No routine named " + uni::quoted(wanted) + ". Yours: " + names};
  };
  // The routine named by the "routine" argument, which must be given.
  const auto named = [&](const char* missing) -> tavrin_platform::Result<model::Routine> {
    // The caller supplies the wording for a missing argument because edit has to explain that
    // "routine" is the current name, while "name" holds the new one.
    const auto text = given_arg(args, "routine");
    if (!text) return tavrin_platform::Error{missing};
    return find(*text);
  };
  const auto fail = [](const std::string& message) -> ToolOutcome { return ToolError::from(message); };

  if (action == "list") {
    const auto mine = app.routines_of(bot_.id);
    if (mine.empty()) return answer("You have no routines yet.", "No routines", std::nullopt);
    std::string text;
    for (const auto& r : mine) {
      if (!text.empty()) text += "\n";
      text += "- " + line(r) + "\n  Task: " + std::string(uni::trim(r.prompt));
    }
    return answer(std::move(text), "Listed " + std::to_string(mine.size()) + " routines", std::nullopt);
  }
  if (action == "create") {
    const auto name = given_arg(args, "name");
    // Missing arguments are reported one at a time, in this order, before anything is created.
    if (!name) return fail("name is required");
    const auto schedule = given_arg(args, "schedule");
    if (!schedule) return fail("schedule is required");
    const auto prompt = given_arg(args, "prompt");
    if (!prompt) return fail("prompt is required");
    bool enabled = true;
    // Only a real boolean counts: the string "false" is ignored and the routine starts enabled, as
    // it does without the argument.
    if (auto it = args.find("enabled"); it != args.end() && it->is_boolean()) enabled = it->get<bool>();
    auto made = routines::create(app, bot_.id, *name, *schedule, *prompt, enabled);
    if (!made) return fail(made.message());
    // The reply is worded from the routine that came back, not from the arguments, so it shows the
    // name, schedule and state as created.
    return answer("Created routine " + line(*made) + ". " + (made->is_enabled ? "It is on." : "It starts paused.") +
                      " Runs post in your direct chat with the user.",
                  "Created routine " + in_quotes(made->name), made->id);
  }
  if (action == "edit") {
    auto found = named("routine is required: the routine's current name");
    if (!found) return fail(found.message());
    // Arguments that were not given are passed on as empty, so a call with just a new schedule
    // hands over no name and no prompt. The routine is addressed by id, so a rename in the same
    // call cannot lose it.
    auto changed = routines::edit(app, found->id, given_arg(args, "name"), given_arg(args, "schedule"), given_arg(args, "prompt"));
    if (!changed) return fail(changed.message());
    return answer("Updated routine " + line(*changed) + ".", "Updated routine " + in_quotes(changed->name),
                  changed->id);
  }
  if (action == "pause" || action == "resume") {
    auto found = named("routine is required");
    if (!found) return fail(found.message());
    // One branch serves both actions: "resume" passes true, "pause" passes false. The label then
    // follows the state of the returned routine rather than the action asked for.
    auto changed = routines::set_enabled(app, found->id, action == "resume");
    if (!changed) return fail(changed.message());
    const std::string label = changed->is_enabled ? "Resumed" : "Paused";
    return answer(label + " routine " + line(*changed) + ".", label + " routine " + in_quotes(changed->name),
                  changed->id);
  }
  if (action == "run") {
    auto found = named("routine is required");
    if (!found) return fail(found.message());
    // Only a refusal is looked at here. The reply is given without the outcome of the run, which
    // comes after this turn.
    if (auto ran = routines::run_now(app, found->id); !ran) return fail(ran.message());
    return answer("Routine " + in_quotes(found->name) +
                      " runs as soon as this turn ends, in your direct chat with the user.",
                  "Started routine " + in_quotes(found->name), found->id);
  }
  if (action == "delete") {
    auto found = named("routine is required");
    if (!found) return fail(found.message());
    if (auto gone = routines::remove(app, found->id); !gone) return fail(gone.message());
    // found is a copy made before the removal, so its name and id can still be used for the reply.
    const std::string summary = "Deleted routine " + in_quotes(found->name);
    return answer(summary + ".", summary, found->id);
  }
  // An action that matched no branch ends here; the message lists the valid ones so that the bot
  // can correct its call.
  return fail("Unknown action " + uni::quoted(action) + ". Use list, create, edit, pause, resume, run, or delete.");
}

}  // namespace tavrin::turns
