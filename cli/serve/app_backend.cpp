/*
 * Forwards what the WebSocket server asks of its backend: events, the snapshot and the watched
 * chat go to the App, method calls to the api dispatcher. It holds no state besides the shared
 * pointer, which keeps the App alive as long as the backend.
 */
#include "cli/serve/app_backend.hpp"

#include "cli/api/dispatch.hpp"
#include "cli/app/app.hpp"
#include "cli/app/snapshot.hpp"
#include "cli/ws/request.hpp"

namespace tavrin::serve {

tavrin_platform::BroadcastReceiver<events::Event> AppBackend::subscribe() { return app_->subscribe(); }

std::string AppBackend::snapshot_text() {
  return ws::snapshot_text([&](std::string& out) { app::append_snapshot(*app_, out); });
}

void AppBackend::set_watched_chat(std::optional<std::string> chat_id) { app_->set_watched_chat(std::move(chat_id)); }

tavrin_platform::Task<ws::Outcome> AppBackend::dispatch(std::string method, Json params) {
  // Method and params are taken by value, so they live in the coroutine frame until moved on.
  co_return co_await api::dispatch(app_, std::move(method), std::move(params));
}

bool AppBackend::answers_at_once(std::string_view method) const { return api::answers_at_once(method); }

bool AppBackend::writes_text(std::string_view method) const { return api::writes_text(method); }

tavrin_platform::Task<tavrin_platform::Result<std::string>> AppBackend::dispatch_text(std::string method,
                                                                                       Json params) {
  co_return co_await api::dispatch_text(app_, std::move(method), std::move(params));
}

}  // namespace tavrin::serve
