// "files.path", "push.register" and "push.unregister".
#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/files/attachments.hpp"
#include "cli/relay_io/fetch.hpp"
#include "cli/relay/relay.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/record.hpp"

namespace tavrin::api {

namespace rec = tavrin_platform::record;
using tavrin_platform::Error;

namespace {

// The relay and a token for this Device's push registration; the checks
// come in this order: relay, machine keys, sign-in.
struct Signed {
  // The address the token was obtained for; callers use this copy so that sign-in and the
  // following call go to the same relay.
  std::string relay;
  std::string token;
};

// Shared first step of both push methods. Each failed check ends with its own error text, and a
// RelayError thrown while getting the token becomes an ordinary error result; other exceptions
// pass through.
tavrin_platform::Task<tavrin_platform::Result<Signed>> sign_in_for_push(app::App& app) {
  auto relay = app.relay_url();
  if (!relay) co_return Error{"No relay configured"};
  auto machine = app.machine_file();
  // A missing machine file and a file without a machine in it give the same answer.
  if (!machine || !machine->machine()) co_return Error{"Not paired"};
  try {
    std::string token = co_await sync::token_or_register(app, *relay);
    co_return Signed{*relay, std::move(token)};
  } catch (const relay::RelayError& e) {
    co_return Error{e.message()};
  }
}

}  // namespace

tavrin_platform::Task<Outcome> files_path(app::App& app, std::string, Json params) {
  model::Attachment attachment;
  try {
    const auto it = params.find("attachment");
    // A missing "attachment" is read as null, so absent and malformed values both go through the
    // record reader and its error text.
    attachment = rec::from_value<model::Attachment>(it == params.end() ? Json(nullptr) : *it);
  } catch (const rec::Error& e) {
    co_return Error{e.message()};
  }
  // Nothing here cancels this token; it only fills the parameter, so the fetch is not stopped from
  // this method.
  const tavrin_platform::CancellationToken cancel;
  auto path = co_await files::ensure_local(app.shared_from_this(), std::move(attachment), cancel);
  if (!path) co_return path.error();
  co_return Json{{"path", path->string()}};
}

// Both required strings are checked before the sign-in, so a malformed request costs no relay
// traffic.
tavrin_platform::Task<Outcome> push_register(app::App& app, std::string, Json params) {
  auto platform = string(params, "platform");
  if (!platform) co_return platform.error();
  auto token = string(params, "token");
  if (!token) co_return token.error();
  std::optional<std::string> environment;
  // Unlike the required strings, a wrong type is not an error: a number or null leaves the
  // environment unset. An empty string is passed on as it is.
  if (auto it = params.find("environment"); it != params.end() && it->is_string())
    environment = it->get<std::string>();
  auto signed_in = co_await sign_in_for_push(app);
  if (!signed_in) co_return signed_in.error();
  try {
    co_await app.relay().put_push_token(signed_in->relay, signed_in->token, *platform, *token, environment);
  } catch (const relay::RelayError& e) {
    co_return Error{e.message()};
  }
  co_return Json(nullptr);
}

// Takes no parameters: the relay call gets only the relay address and the sign-in token, so the
// app need not resend its push token.
tavrin_platform::Task<Outcome> push_unregister(app::App& app, std::string, Json) {
  auto signed_in = co_await sign_in_for_push(app);
  if (!signed_in) co_return signed_in.error();
  try {
    co_await app.relay().delete_push_token(signed_in->relay, signed_in->token);
  } catch (const relay::RelayError& e) {
    co_return Error{e.message()};
  }
  co_return Json(nullptr);
}

}  // namespace tavrin::api
