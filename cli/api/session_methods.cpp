// "hello", "bootstrap", "sync.wake", "config.set", "ui.watching" and
// "device.rename".
#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/app/snapshot.hpp"
#include "cli/app/names.hpp"
#include "platform/record.hpp"
#include "platform/version.hpp"

namespace tavrin::api {

namespace {
// Keeps the key in the reply with null for an absent value; an empty string stays an empty string.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

// Each value is read on its own, under its own lock or as an atomic, so the reply is not one
// consistent moment: the relay may connect between two reads.
tavrin_platform::Task<Outcome> hello(app::App& app, std::string, Json) {
  Json out = Json::object();
  out["version"] = tavrin_platform::kProductVersion;
  out["has_identity"] = app.has_identity();
  out["is_identity_device"] = app.is_identity_device();
  out["device_id"] = text_or_null(app.this_device_id());
  out["relay_url"] = text_or_null(app.relay_url());
  out["relay_connected"] = app.relay_connected().load();
  out["relay_update_required"] = app.relay_update_required().load();
  // Copied once, so the test and the conversion below see the same problem even if another task
  // clears it meanwhile.
  const auto problem = app.relay_problem();
  out["relay_error"] = problem ? tavrin_platform::record::to_value(*problem) : Json(nullptr);
  co_return out;
}

tavrin_platform::Task<Outcome> bootstrap(app::App& app, std::string, Json) {
  app::prime_names(app);
  co_return app.snapshot();
}

tavrin_platform::Task<tavrin_platform::Result<std::string>> bootstrap_text(app::App& app, std::string, Json) {
  app::prime_names(app);
  std::string text;
  // Appends the snapshot straight to a string, so this variant answers with text where bootstrap
  // answers with a Json value. Both prime the names first.
  app::append_snapshot(app, text);
  co_return text;
}

tavrin_platform::Task<Outcome> sync_wake(app::App& app, std::string, Json) {
  // Only signals the sync task; the reply does not wait for a pass to finish.
  app.wake_sync();
  co_return Json(nullptr);
}

tavrin_platform::Task<Outcome> config_set(app::App& app, std::string, Json params) {
  // Only a present key changes the setting; a value that is not a string clears it.
  if (has_key(params, "relay_url")) {
    // The key is known to be present, so operator[] only reads here and inserts nothing.
    const Json& value = params["relay_url"];
    std::optional<std::string> url;
    if (value.is_string()) url = value.get<std::string>();
    if (auto saved = app.set_relay_url(std::move(url)); !saved) co_return saved.error();
  }
  Json out = Json::object();
  // Read back from the App and not echoed from the params, so a call without the key simply
  // reports the current setting.
  out["relay_url"] = text_or_null(app.relay_url());
  co_return out;
}

tavrin_platform::Task<Outcome> ui_watching(app::App& app, std::string, Json params) {
  // Without a chat_id the App receives nullopt, which leaves no chat watched.
  app.set_watched_chat(opt_string(params, "chat_id"));
  co_return Json(nullptr);
}

tavrin_platform::Task<Outcome> device_rename(app::App& app, std::string, Json params) {
  auto name = string(params, "name");
  if (!name) co_return name.error();
  if (auto renamed = app.rename_device(*name); !renamed) co_return renamed.error();
  Json out = Json::object();
  // Echoes the name that was asked for, and only once rename_device has succeeded.
  out["name"] = *name;
  co_return out;
}

}  // namespace tavrin::api
