/*
 * Renders a pairing's state as tagged JSON, and installs and looks up the Registry in the App's
 * slot, so open pairings belong to one App.
 */
#include "cli/identity/pairing_registry.hpp"

#include "cli/app/app.hpp"

namespace tavrin::pairing {

tavrin_platform::Json PairingStatus::to_json() const {
  tavrin_platform::Json j = tavrin_platform::Json::object();
  if (std::holds_alternative<Waiting>(value)) {
    j["state"] = "waiting";
  } else if (const auto* c = std::get_if<Completed>(&value)) {
    j["state"] = "completed";
    j["device"] = c->device;
  } else {
    j["state"] = "failed";
    // Failed is the one alternative left after both tests.
    j["error"] = std::get<Failed>(value).error;
  }
  return j;
}

Registry& registry(app::App& app) { return app.slot<Registry>(); }

tavrin_platform::Result<void> install(app::App& app) {
  app.install<Registry>();
  return {};
}

}  // namespace tavrin::pairing
