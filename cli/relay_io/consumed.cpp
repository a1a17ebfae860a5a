/*
 * Removes a blob this Device has consumed from the relay in two steps, signing in for a token and
 * then sending the delete, with relay failures reduced to debug lines. The spawning variant wraps
 * the same coroutine in a separate task that keeps the App alive until it ends.
 */
#include "cli/relay_io/consumed.hpp"

#include <exception>

#include "cli/app/app.hpp"
#include "cli/relay/relay.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;

namespace {
constexpr const char* kConsumedTarget = "tavrin::sync";
}  // namespace

tavrin_platform::Task<void> delete_remote_blob(app::App& app, std::string blob_id,
                                               tavrin_platform::CancellationToken cancel) {
  const auto relay = app.relay_url();
  const auto machine_file = app.machine_file();
  if (!relay || !machine_file) co_return;
  const auto machine = machine_file->machine();
  if (!machine) co_return;

  std::string token;
  try {
    token = co_await app.relay().token(*relay, *machine, cancel);
  } catch (const tavrin_platform::Cancelled&) {
    co_return;  // the App is stopping
  } catch (const relay::RelayError& e) {
    log::debug(kConsumedTarget, "signing in to delete a consumed job blob", {{"error", e.message()}, {"id", blob_id}});
    co_return;
  }
  std::string failure;
  try {
    co_await app.relay().delete_blob(*relay, token, blob_id, cancel);
  } catch (const relay::RelayError& e) {
    failure = e.message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!failure.empty()) log::debug(kConsumedTarget, "deleting consumed job blob", {{"error", failure}, {"id", blob_id}});
}

void spawn_delete_remote_blob(std::shared_ptr<app::App> app, std::string blob_id, tavrin_platform::Executor ex,
                              const char* what) {
  // The lambda captures nothing on purpose: parameters are moved into the coroutine's frame and
  // live as long as the task, whereas captures would die with the lambda when this function
  // returns.
  auto remove = [](std::shared_ptr<app::App> a, std::string id) -> tavrin_platform::Task<void> {
    co_await delete_remote_blob(*a, std::move(id));
  };
  // Fetched before `app` is moved into the task, which leaves the pointer null.
  auto& tasks = app->tasks();
  tasks.spawn(ex, remove(std::move(app), std::move(blob_id)), what);
}

}  // namespace tavrin::sync
