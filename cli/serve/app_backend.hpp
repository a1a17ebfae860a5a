// The application state as the local WebSocket server sees it: its event
// broadcast, its snapshot, the watched chat and the method dispatcher.
#pragma once

#include <memory>

#include "cli/ws/backend.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::serve {

using tavrin_platform::Json;

class AppBackend final : public ws::Backend {
 public:
  explicit AppBackend(std::shared_ptr<app::App> app) : app_(std::move(app)) {}

  tavrin_platform::BroadcastReceiver<events::Event> subscribe() override;
  std::string snapshot_text() override;
  void set_watched_chat(std::optional<std::string> chat_id) override;
  tavrin_platform::Task<ws::Outcome> dispatch(std::string method, Json params) override;
  bool answers_at_once(std::string_view method) const override;
  bool writes_text(std::string_view method) const override;
  tavrin_platform::Task<tavrin_platform::Result<std::string>> dispatch_text(std::string method, Json params) override;

 private:
  std::shared_ptr<app::App> app_;
};

}  // namespace tavrin::serve
