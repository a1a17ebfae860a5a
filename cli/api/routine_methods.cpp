// The routine methods: "routines.create", "routines.update",
// "routines.delete", "routines.run" and "routines.describe".
#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/routines/operations.hpp"

namespace tavrin::api {

namespace {

// The value under `key` when it is a JSON boolean.
std::optional<bool> boolean(const Json& params, std::string_view key) {
  // Params that are not an object count as having no key, so the caller gets its default and not
  // an error.
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  // A value of another type reads like a missing one: "enabled": "false" is a string, so it gives
  // nullopt, and routines_create then falls back to true.
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// The value under `key` when it is a JSON string, the empty one included.
std::optional<std::string> any_string(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Shared by create and update so that both answer in one shape, {"routine": ...}, with the record
// in the form App::routine_out gives it.
Json routine_reply(app::App& app, const model::Routine& routine) {
  Json out = Json::object();
  out["routine"] = app.routine_out(routine);
  return out;
}

}  // namespace

tavrin_platform::Task<Outcome> routines_create(app::App& app, std::string, Json params) {
  auto bot_id = string(params, "bot_id");
  if (!bot_id) co_return bot_id.error();
  auto name = string(params, "name");
  if (!name) co_return name.error();
  auto schedule = string(params, "schedule");
  if (!schedule) co_return schedule.error();
  // The prompt and the flag are optional: a missing or mistyped prompt becomes "", and the routine
  // starts enabled unless a JSON false is given.
  const std::string prompt = any_string(params, "prompt").value_or("");
  const bool enabled = boolean(params, "enabled").value_or(true);
  auto made = routines::create(app, *bot_id, *name, *schedule, prompt, enabled);
  if (!made) co_return made.error();
  co_return routine_reply(app, *made);
}

tavrin_platform::Task<Outcome> routines_update(app::App& app, std::string, Json params) {
  auto id = string(params, "id");
  if (!id) co_return id.error();
  // Looked up first, so an unknown id fails before any change, and a call that names only an id
  // still has a record to answer with.
  auto routine = app.routine(*id);
  if (!routine) co_return tavrin_platform::make_error("Unknown routine");
  // Presence of a key decides, not its type. The prompt goes through any_string so that "" reaches
  // edit as a value, while an absent prompt arrives as nullopt.
  if (has_key(params, "name") || has_key(params, "schedule") || has_key(params, "prompt")) {
    auto changed = routines::edit(app, *id, opt_string(params, "name"), opt_string(params, "schedule"),
                                  any_string(params, "prompt"));
    if (!changed) co_return changed.error();
    routine = std::move(*changed);
  }
  // Runs after the edit and as a separate call, so an error here is answered when the edit has
  // already succeeded. With {"id": "r1", "enabled": false} the edit is skipped altogether. Each
  // step replaces the local record, which keeps the reply current.
  if (const auto enabled = boolean(params, "enabled")) {
    auto changed = routines::set_enabled(app, *id, *enabled);
    if (!changed) co_return changed.error();
    routine = std::move(*changed);
  }
  co_return routine_reply(app, *routine);
}

tavrin_platform::Task<Outcome> routines_delete(app::App& app, std::string, Json params) {
  auto id = string(params, "id");
  if (!id) co_return id.error();
  if (auto gone = routines::remove(app, *id); !gone) co_return gone.error();
  co_return Json(nullptr);
}

tavrin_platform::Task<Outcome> routines_run(app::App& app, std::string, Json params) {
  auto id = string(params, "id");
  if (!id) co_return id.error();
  // Called without co_await: the null reply goes out as soon as run_now returns without an error.
  if (auto ran = routines::run_now(app, *id); !ran) co_return ran.error();
  co_return Json(nullptr);
}

tavrin_platform::Task<Outcome> routines_describe(app::App&, std::string, Json params) {
  auto schedule = string(params, "schedule");
  if (!schedule) co_return schedule.error();
  // Works from the schedule text alone and leaves the App unused, so a schedule can be described
  // before any routine holds it.
  auto described = routines::describe(*schedule);
  if (!described) co_return described.error();
  co_return std::move(*described);
}

}  // namespace tavrin::api
