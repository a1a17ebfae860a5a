/*
 * Manages this machine's standing with the relay: registering it under the identity, obtaining a
 * token, revoking the machine and deleting the identity. Token requests lead into registration
 * when the relay answers that it does not know the machine, after which the token is requested
 * once more. Registration also resets the upload and sync marks in the State, and a repeated one
 * queues the account key, roster and history for upload again.
 */
#include "cli/relay_io/registration.hpp"

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/relay/relay.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

namespace {

constexpr const char* kRegistrationTarget = "tavrin::sync";

// Fires `fire` after `limit` unless `done` fires first.
Task<void> cancel_after(tavrin_platform::Clock::duration limit, CancellationToken done, CancellationToken fire) {
  // True means the whole limit passed; false means `done` cut the sleep short, and `fire` is then
  // left alone.
  const bool slept = co_await tavrin_platform::sleep_for(limit, done);
  if (slept) fire.cancel();
  co_return;
}

}  // namespace

Task<void> ensure_registered(app::App& app, std::string relay, CancellationToken cancel) {
  auto identity_file = app.identity_file();
  if (!identity_file) throw RelayError("this Device is not registered and holds no identity key");
  auto identity = identity_file->identity();
  if (!identity) throw RelayError("this Device is not registered and holds no identity key");
  auto machine_file = app.machine_file();
  if (!machine_file) throw RelayError("no machine");
  auto machine = machine_file->machine();
  if (!machine) throw RelayError("no machine");

  const std::string machine_pubkey = machine->pubkey();
  const std::string box_pubkey = machine->box_pubkey();
  co_await app.relay().register_machine(relay, *identity, machine_pubkey, box_pubkey, cancel);

  // Yields whether the machine had been registered before, or nothing if the identity went away
  // during the request. In that case the State is not touched.
  auto was = app.mark_machine_registered();
  if (!was) throw RelayError("no machine");  // the identity was left meanwhile
  const bool again = *was;
  // What was uploaded counts as not uploaded after any registration. The sequence position goes
  // back to 0 only on a repeated one, since the old position belongs to what the relay has lost.
  app.with_state([&](app::State& s) {
    s.machine_blob_hash.reset();
    s.credentials_uploaded = false;
    if (again) s.last_seq = 0;
  });
  app.save_state();

  if (again) {
    // The relay lost this machine, and with it what it had stored for us.
    if (auto key = app.dek()) {
      const std::string_view plain(reinterpret_cast<const char*>(key->data()), key->size());
      // Sealed to the identity's own box key and pushed without a recipient machine. If sealing
      // fails, the roster and history are still pushed.
      auto sealed = crypto::seal(identity->box_pubkey(), plain);
      if (sealed)
        app.push_blob(model::blob_kind::kKey, std::nullopt, std::move(*sealed));
      else
        log::error(kRegistrationTarget, "sealing the account key", {{"error", sealed.message()}});
    }
    app.push_roster();
    app.push_history();
  }

  // Comes last, so a failed save throws although the relay has accepted the machine and the State
  // is already saved.
  if (auto saved = app.save_machine(); !saved) throw RelayError(saved.message());
}

Task<std::string> token_or_register(app::App& app, std::string relay, CancellationToken cancel) {
  auto machine_file = app.machine_file();
  if (!machine_file) throw RelayError("no machine");
  auto machine = machine_file->machine();
  if (!machine) throw RelayError("no machine");
  bool unknown = false;
  try {
    co_return co_await app.relay().token(relay, *machine, cancel);
  } catch (const RelayError& e) {
    // Only a 404 on a device holding the identity leads to registration. An error without a status
    // also compares unequal to 404 and is rethrown.
    if (e.status() != 404 || !app.is_identity_device()) throw;
    // A flag carries the decision out of the handler, because C++ does not allow co_await inside a
    // catch block.
    unknown = true;
  }
  if (unknown) {
    log::info(kRegistrationTarget, "relay does not know this machine; attesting it again", {{"url", relay}});
    co_await ensure_registered(app, relay, cancel);
  }
  // Outside the try, so a second 404 goes to the caller instead of starting another registration.
  co_return co_await app.relay().token(relay, *machine, cancel);
}

Task<void> revoke_self(app::App& app, tavrin_platform::Clock::duration limit) {
  auto relay = app.relay_url();
  auto machine_file = app.machine_file();
  if (!relay || !machine_file) co_return;
  auto machine = machine_file->machine();
  if (!machine) co_return;

  // The limit cancels the transfer itself, so the caller is never held longer.
  // A stopping App fires it as well.
  CancellationToken done;
  CancellationToken fire = app.tasks().token().child();
  auto ex = co_await boost::asio::this_coro::executor;
  // One timer covers both requests: with a limit of 5 seconds and a sign-in that takes 3, the
  // revocation has 2 left.
  app.tasks().spawn(ex, cancel_after(limit, done, fire), "revocation limit");
  try {
    const std::string token = co_await app.relay().token(*relay, *machine, fire);
    co_await app.relay().revoke_machine(*relay, token, machine->pubkey(), fire);
  } catch (const tavrin_platform::Cancelled&) {
    log::warn(kRegistrationTarget, "revoking this machine on the relay timed out");
  } catch (const RelayError& e) {
    // The limit may show up as a relay error from the broken transfer, so the token is checked to
    // tell a timeout from a real refusal.
    if (fire.is_cancelled())
      log::warn(kRegistrationTarget, "revoking this machine on the relay timed out");
    else
      log::warn(kRegistrationTarget, "revoking this machine on the relay", {{"error", e.message()}});
  } catch (const std::exception& e) {
    log::warn(kRegistrationTarget, "revoking this machine on the relay", {{"error", e.what()}});
  }
  // Reached after success and after the failures caught above; it wakes the timer task so that it
  // ends now instead of sleeping out the limit.
  done.cancel();
}

Task<tavrin_platform::Result<void>> delete_identity(app::App& app) {
  auto relay = app.relay_url();
  // Without a relay there is nothing to delete remotely, which counts as success.
  if (!relay) co_return tavrin_platform::Result<void>{};
  auto machine_file = app.machine_file();
  if (!machine_file || !machine_file->machine()) co_return tavrin_platform::make_error("This Device has no identity");
  try {
    // May register the machine again first, if the relay has forgotten it, because the delete
    // needs a token. Relay errors become the result's error; other exceptions pass to the caller.
    const std::string token = co_await token_or_register(app, *relay);
    co_await app.relay().call("DELETE", *relay, "identity", token, std::nullopt);
  } catch (const RelayError& e) {
    co_return tavrin_platform::make_error(e.message());
  }
  co_return tavrin_platform::Result<void>{};
}

}  // namespace tavrin::sync
