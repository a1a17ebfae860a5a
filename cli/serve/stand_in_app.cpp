/*
 * Answers the API's questions about this Device from files in the data directory, which load reads
 * once into memory. Later calls use that copy under mu_; a new relay URL or Device name is also
 * written back to disk with the lock still held, while the watched chat stays in memory. dispatch
 * hands method calls on to api::dispatch with a shared pointer to the object, so the object must
 * be owned by a shared_ptr, as load arranges.
 */
#include "cli/serve/stand_in_app.hpp"

#include <filesystem>

#include "cli/api/dispatch.hpp"
#include "platform/unicode.hpp"

namespace tavrin::serve {

StandInApp::StandInApp(config::Config config) : config_(std::move(config)) {}

tavrin_platform::Result<std::shared_ptr<StandInApp>> StandInApp::load(config::Config config) {
  if (auto made = config::create_private_dir(config.home); !made) return made.error();
  auto app = std::make_shared<StandInApp>(std::move(config));
  app->settings_ = config::Settings::load(app->config_.home);
  app->machine_ = config::read_json<keys::MachineFile>(app->config_.home / "machine.json");
  std::error_code ec;
  // Presence of the file is what counts here; its content is not read. The error_code overload
  // does not throw, so a failed check counts as no file.
  app->identity_ = std::filesystem::exists(app->config_.home / "identity.json", ec);
  return app;
}

// Decided by machine.json, while is_identity_device goes by identity.json, so the two can differ.
bool StandInApp::has_identity() const {
  std::lock_guard g(mu_);
  return machine_.has_value();
}

bool StandInApp::is_identity_device() const {
  std::lock_guard g(mu_);
  return identity_;
}

std::optional<std::string> StandInApp::this_device_id() const { return std::nullopt; }

std::optional<std::string> StandInApp::relay_url() const {
  std::lock_guard g(mu_);
  if (auto url = settings_.effective_relay_url()) return url;
  if (machine_ && machine_->relay_url) return machine_->relay_url;
  if (auto url = config::dev_relay_url()) return url;
  return config::default_relay_url();
}

// Takes no lock itself: has_identity, is_identity_device and relay_url each lock mu_, and a
// std::mutex held here would deadlock on the first of them.
Json StandInApp::snapshot() {
  Json out = Json::object();
  out["version"] = api::kVersion;
  out["has_identity"] = has_identity();
  out["is_identity_device"] = is_identity_device();
  out["identity_id"] = nullptr;
  out["this_device_id"] = nullptr;
  const auto url = relay_url();
  out["relay_url"] = url ? Json(*url) : Json(nullptr);
  out["relay_connected"] = relay_connected();
  out["relay_update_required"] = relay_update_required();
  out["relay_error"] = relay_error();
  for (const char* list : {"devices", "bots", "chats", "routines", "providers", "running_chat_ids", "running_turns"})
    out[list] = Json::array();
  out["auto_review"] = {{"enabled", true}, {"rules", Json::array()}};
  return out;
}

tavrin_platform::Result<void> StandInApp::set_relay_url(std::optional<std::string> url) {
  std::lock_guard g(mu_);
  settings_.relay_url = url ? config::normalize_relay_url(*url) : std::nullopt;
  return config::Settings::save(settings_, config_.home);
}

void StandInApp::set_watched_chat(std::optional<std::string> chat_id) {
  std::lock_guard g(mu_);
  watched_ = std::move(chat_id);
}

std::optional<std::string> StandInApp::watched_chat() const {
  std::lock_guard g(mu_);
  return watched_;
}

tavrin_platform::Result<void> StandInApp::rename_device(const std::string& name) {
  const std::string_view trimmed = tavrin_platform::unicode::trim(name);
  if (trimmed.empty()) return tavrin_platform::make_error("Give the Device a name");
  std::lock_guard g(mu_);
  if (!machine_) return tavrin_platform::make_error("No identity on this Device");
  machine_->name = std::string(trimmed);
  return config::write_json_private(config_.home / "machine.json", *machine_);
}

tavrin_platform::Task<ws::Outcome> StandInApp::dispatch(std::string method, Json params) {
  // The temporary shared_ptr lives until the awaited call is done, so the object outlasts the call
  // even if its other owners let go.
  co_return co_await api::dispatch(shared_from_this(), std::move(method), std::move(params));
}

}  // namespace tavrin::serve
