// The app's form of marketplace entries: a preset with the Devices that
// have it installed, a template whose routines describe their schedules.
#pragma once

#include <string>
#include <vector>

#include "cli/marketplace/bot_template.hpp"
#include "cli/plugin_store/manifest.hpp"
#include "platform/json.hpp"

namespace tavrin::api {

struct DevicePlugins {
  std::string device_id;
  std::vector<std::string> plugin_ids;
};

// The manifest's JSON with "installed_on": the ids of the Devices whose
// plugin list holds it, in the given order.
tavrin_platform::Json plugin_entry(const plugins::Manifest& manifest, const std::vector<DevicePlugins>& devices);

// The template's JSON; each routine gains "schedule_text", its schedule in
// words, or null when the schedule does not read.
tavrin_platform::Json template_entry(const marketplace::BotTemplate& bot);

}  // namespace tavrin::api
