// What `serve` runs on until the shared application state is wired in: the
// data directory's settings and key files, an event broadcast with nobody
// emitting into it, and a snapshot of the parts it knows. Everything the
// server and the methods need goes through api::AppApi and ws::Backend, so
// the application state takes this one's place without other changes.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/api/app_api.hpp"
#include "cli/config.hpp"
#include "cli/key_files.hpp"
#include "cli/ws/backend.hpp"

namespace tavrin::serve {

using tavrin_platform::Json;

inline constexpr std::size_t kEventSlots = 512;

class StandInApp final : public api::AppApi, public ws::Backend, public std::enable_shared_from_this<StandInApp> {
 public:
  // Creates the data directory (owner-only) and reads settings.json,
  // machine.json and identity.json.
  static tavrin_platform::Result<std::shared_ptr<StandInApp>> load(config::Config config);

  explicit StandInApp(config::Config config);

  // api::AppApi
  bool has_identity() const override;
  bool is_identity_device() const override;
  std::optional<std::string> this_device_id() const override;
  std::optional<std::string> relay_url() const override;
  bool relay_connected() const override { return false; }
  bool relay_update_required() const override { return false; }
  Json relay_error() const override { return nullptr; }
  void prime_names() override {}
  Json snapshot() override;
  void wake_sync() override {}
  tavrin_platform::Result<void> set_relay_url(std::optional<std::string> url) override;
  void set_watched_chat(std::optional<std::string> chat_id) override;
  tavrin_platform::Result<void> rename_device(const std::string& name) override;

  // ws::Backend
  tavrin_platform::BroadcastReceiver<events::Event> subscribe() override { return events_.subscribe(); }
  tavrin_platform::Task<ws::Outcome> dispatch(std::string method, Json params) override;

  const config::Config& config() const { return config_; }
  std::optional<std::string> watched_chat() const;

 private:
  config::Config config_;
  mutable std::mutex mu_;
  config::Settings settings_;
  std::optional<keys::MachineFile> machine_;
  bool identity_ = false;
  std::optional<std::string> watched_;
  tavrin_platform::Broadcast<events::Event> events_{kEventSlots};
};

}  // namespace tavrin::serve
