/*
 * Gets this machine known to the relay and obtains its bearer token. A token request needs the
 * machine's keys, a registration the identity as well, so a Device without the identity can use a
 * registration but not make one. `ensure_registered` does the first registration with its uploads;
 * `token_or_register` repeats only the relay call after a 404 and leaves the `registered` flag and
 * the queue alone.
 */
#include "cli/sync/registration.hpp"

#include "cli/app/app.hpp"
#include "cli/crypto.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;
using relay::RelayError;

namespace {

constexpr const char* kTarget = "tavrin::sync";

// Turns an unreadable key into the RelayError that callers already handle.
keys::Machine machine_of(const keys::MachineFile& file) {
  auto machine = file.machine();
  if (!machine) throw RelayError(machine.message());
  return std::move(*machine);
}

// Empty both when there is no identity file and when its key cannot be read; callers treat the two
// alike.
std::optional<keys::Identity> identity_of(app::App& app) {
  auto file = app.identity_file();
  if (!file) return std::nullopt;
  auto identity = file->identity();
  if (!identity) return std::nullopt;
  return std::move(*identity);
}

// The account key sealed to the identity's content key, so that any Device
// that knows the master secret can open it.
void queue_account_key(app::App& app, const keys::MachineFile& file) {
  auto dek = file.dek();
  if (!dek) {
    log::error(kTarget, "sealing the account key", {{"error", dek.message()}});
    return;
  }
  auto sealed = crypto::seal(file.content_pubkey,
                             std::string_view(reinterpret_cast<const char*>(dek->data()), dek->size()));
  // Wiped before the result is looked at, so the plain key is cleared when sealing fails too.
  keys::wipe(*dek);
  if (!sealed) {
    log::error(kTarget, "sealing the account key", {{"error", sealed.message()}});
    return;
  }
  app.push_blob("key", std::nullopt, std::move(*sealed));
}

}  // namespace

tavrin_platform::Task<void> ensure_registered(app::App& app, const std::string& relay,
                                              tavrin_platform::CancellationToken cancel) {
  auto file = app.machine_file();
  if (!file) throw RelayError("No machine");
  if (file->registered) co_return;
  const auto machine = machine_of(*file);
  auto identity = identity_of(app);
  if (!identity) throw RelayError("this Device is not registered and holds no identity key");
  co_await app.relay().register_machine(relay, *identity, machine.pubkey(), machine.box_pubkey(), cancel);
  queue_account_key(app, *file);
  app.push_roster();
  app.push_history();
  // Read again because the record may have changed during the await. The flag is set last, so a
  // failed registration leaves it false and the next call goes through all the steps.
  if (auto current = app.machine_file()) {
    current->registered = true;
    app.set_machine(std::move(current));
    if (auto saved = app.save_machine(); !saved)
      log::error(kTarget, "saving machine.json", {{"error", saved.message()}});
  }
}

tavrin_platform::Task<std::string> token_or_register(app::App& app, const std::string& relay,
                                                     tavrin_platform::CancellationToken cancel) {
  auto file = app.machine_file();
  if (!file) throw RelayError("No machine");
  const auto machine = machine_of(*file);
  std::optional<keys::Identity> identity;
  try {
    co_return co_await app.relay().token(relay, machine, cancel);
  } catch (const RelayError& e) {
    if (e.status() != 404) throw;
    identity = identity_of(app);
    // Only the identity holder can attest a machine again.
    if (!identity) throw;
  }
  // Done outside the handler, where C++ allows no `co_await`. The token request below has no 404
  // handling of its own, so there is one re-registration per call.
  log::warn(kTarget, "relay does not know this machine; attesting it again");
  co_await app.relay().register_machine(relay, *identity, machine.pubkey(), machine.box_pubkey(), cancel);
  co_return co_await app.relay().token(relay, machine, cancel);
}

}  // namespace tavrin::sync
