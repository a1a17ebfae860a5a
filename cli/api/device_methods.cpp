// "identity.forget", "identity.delete" and "device.unpair".
#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/sync/presence.hpp"
#include "cli/relay_io/registration.hpp"

namespace tavrin::api {

namespace {
// The revocation is best effort and bounded; the local forget follows in
// every case.
tavrin_platform::Task<Outcome> leave_identity(app::App& app) {
  // The result is dropped on purpose, so a failed revocation does not keep this Device from
  // forgetting the identity.
  co_await sync::revoke_self(app);
  if (auto forgot = app.forget_identity(); !forgot) co_return forgot.error();
  co_return Json(nullptr);
}
}  // namespace

tavrin_platform::Task<Outcome> identity_forget(app::App& app, std::string, Json) {
  co_return co_await leave_identity(app);
}

tavrin_platform::Task<Outcome> identity_delete(app::App& app, std::string, Json) {
  // Here, unlike in leave_identity, a failure stops the method before the local forget, so the
  // identity is still present and the call can be repeated.
  if (auto deleted = co_await sync::delete_identity(app); !deleted) co_return deleted.error();
  if (auto forgot = app.forget_identity(); !forgot) co_return forgot.error();
  co_return Json(nullptr);
}

tavrin_platform::Task<Outcome> device_unpair(app::App& app, std::string, Json params) {
  auto id = string(params, "id");
  if (!id) co_return id.error();
  // Unpairing this very Device means leaving the identity, so it takes the same path as
  // "identity.forget". For another Device the local identity stays and a failure is reported.
  if (app.this_device_id() == *id) co_return co_await leave_identity(app);
  if (auto unpaired = co_await sync::unpair_device(app, *id); !unpaired) co_return unpaired.error();
  co_return Json(nullptr);
}

}  // namespace tavrin::api
