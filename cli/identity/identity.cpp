/*
 * Sets up this Device as a member of an identity, with keys drawn on the spot or recovered through
 * a backup phrase. Both routes derive the identity keys from one master secret, build the machine
 * record with the same helper, install the key files, reset the roster and then queue what other
 * Devices need before announcing. The offline route invents the account key and queues it sealed
 * to the identity itself; the phrase route later finds that sealed copy on the relay and opens it.
 * Each route refuses to run over an existing identity and checks the device name before it touches
 * any state.
 */
#include "cli/identity/identity.hpp"

#include "cli/app/app.hpp"
#include "cli/app/names.hpp"
#include "cli/config/config.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/device.hpp"
#include "cli/model/name_limits.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::identity {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::Error;

namespace {

constexpr const char* kIdentityTarget = "tavrin::identity";

// Wipes the secrets it was given when the operation ends, however it ends.
struct Wiper {
  // The pointers are not owned. A Wiper must be declared after the keys it names, because locals
  // are destroyed in reverse order and the keys have to be alive when it clears them.
  std::vector<keys::Key32*> keys;
  ~Wiper() {
    for (auto* k : keys) keys::wipe(*k);
  }
};

// Puts both key files into the application state and writes them,
// identity.json first.
Result<void> install_key_files(app::App& app, keys::IdentityFile identity, keys::MachineFile machine) {
  app.set_identity(std::move(identity));
  app.set_machine(std::move(machine));
  // A failed identity write returns here, so machine.json is not written after it.
  if (auto saved = app.save_identity(); !saved) return saved;
  return app.save_machine();
}

// The roster starts over with only this Device, and the store is emptied.
Result<void> reset_roster(app::App& app) {
  // The whole State is replaced, so everything held in it goes, not just the device list.
  app.with_state([](app::State& state) { state = app::State{}; });
  try {
    // The store reports failure by throwing; it is turned into an Error here so that callers
    // handle one kind of failure.
    app.store().clear();
  } catch (const std::exception& e) {
    return Error{std::string("clearing the local store: ") + e.what()};
  }
  // When there is no local Device the roster simply stays empty, and that is not an error.
  if (auto device = app.local_device()) {
    app.with_state([&](app::State& state) { app::upsert_device(state.devices, *device); });
  }
  app.save_state();
  return {};
}

// Call this last: the snapshot is taken here and shows the state as it is at this moment.
void announce(app::App& app) {
  app.emit(events::Event{events::IdentityChanged{true}});
  app.emit(events::Event{events::Snapshot{app.snapshot()}});
}

// A view of the key's own bytes, without a copy, valid while the key lives. The length is passed
// because a key may contain zero bytes.
std::string_view as_chars(const keys::Key32& key) {
  return std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
}

}  // namespace

// No name and a name of blanks both count as not given, while " Mac " counts and keeps its blanks.
bool is_named(const std::optional<std::string>& name) {
  return name && !tavrin_platform::unicode::trim(*name).empty();
}

// The file receives base64 copies of both secrets; wiping the raw account key stays the caller's
// job.
keys::MachineFile machine_file_for(const std::string& identity_pubkey, const std::string& content_pubkey,
                                   const keys::Machine& machine, const keys::Key32& account_key, bool registered,
                                   std::optional<std::string> relay_url, const std::optional<std::string>& name) {
  const auto facts = model::host_facts();
  keys::MachineFile file;
  file.machine_secret = keys::b64(machine.secret());
  file.identity_pubkey = identity_pubkey;
  file.content_pubkey = content_pubkey;
  file.account_dek = keys::b64(account_key);
  file.name = is_named(name) ? *name : facts.name;
  file.os = facts.os;
  file.os_version = facts.os_version;
  file.model = facts.model;
  file.registered = registered;
  file.relay_url = std::move(relay_url);
  file.created_at = config::now_unix();
  return file;
}

// Nothing is returned, so a failure here does not fail the creation of the identity. Without a
// device id there is nothing to bind the bot to, and no bot is made.
void create_lead_bot(app::App& app) {
  const auto device_id = app.this_device_id();
  if (!device_id) return;
  model::Bot bot;
  bot.name = "Chef";
  bot.description =
      "Chief of staff. Plans the work and delegates each task to the right teammate, proposing a new one when "
      "none fits. Does hands-on work when necessary.";
  bot.symbol_name = "sparkles";
  bot.accent = "indigo";
  bot.runner_id = *device_id;
  bot.provider = "deepseek";
  bot.created_at = 0;
  auto made = app.create_bot_with_dm(std::move(bot));
  if (!made) {
    log::warn(kIdentityTarget, "creating the lead bot", {{"error", made.message()}});
    return;
  }
  (void)app.update_chat_meta(made->second.id, [](model::Chat& chat) { chat.is_pinned = true; });
  app::prime_names(app);
}

Result<std::vector<std::string>> create(app::App& app, const std::optional<std::string>& name) {
  if (app.has_identity())
    return Error{"This Device already has an identity. Remove " + app.config().home.string() + " first."};
  // Checked before a secret is drawn, so a bad name leaves everything as it was.
  if (auto problem = model::device_name_problem(name)) return *problem;
  keys::Key32 master = keys::random_key();
  keys::Key32 machine_secret = keys::random_key();
  keys::Key32 account_key = keys::random_key();
  Wiper wiper{{&master, &machine_secret, &account_key}};
  const auto identity = keys::Identity::from_master(master);
  const auto machine = keys::Machine::from_secret(machine_secret);

  // Marked unregistered because no relay has been contacted yet; pairing registers such a machine
  // before it opens a mailbox. The relay URL may still be unset.
  auto machine_file = machine_file_for(identity.pubkey(), identity.box_pubkey(), machine, account_key, false,
                                       app.relay_url(), name);
  if (auto installed = install_key_files(app, keys::IdentityFile::create(identity), std::move(machine_file));
      !installed)
    return installed.error();
  if (auto reset = reset_roster(app); !reset) return reset.error();

  // Sealed to the identity's own box key, so whoever derives the identity from the phrase can open
  // it. Without this blob restore would find no account key.
  auto sealed = crypto::seal(identity.box_pubkey(), as_chars(account_key));
  if (!sealed) return Error{"seal failed"};
  app.push_blob(model::blob_kind::kKey, std::nullopt, std::move(*sealed));
  app.push_machine_blob_if_changed();
  create_lead_bot(app);
  announce(app);
  // The phrase is built before the locals are destroyed, so the master is read before the Wiper
  // clears it.
  return keys::phrase_from_secret(master);
}

tavrin_platform::Task<Result<void>> restore(app::App& app, std::string phrase, std::optional<std::string> name) {
  if (app.has_identity()) co_return Error{"This Device already has an identity."};
  if (auto problem = model::device_name_problem(name)) co_return *problem;
  const auto relay = app.relay_url();
  if (!relay) co_return Error{"Set a relay URL first. Restoring unwraps the account key from the relay."};
  auto master = keys::secret_from_phrase(phrase);
  // Wiped before the result is checked, so a phrase that does not parse is cleared too.
  keys::wipe(phrase);
  if (!master) co_return master.error();
  Wiper wiper{{&*master}};
  const auto identity = keys::Identity::from_master(*master);
  // The machine keys are new: the phrase brings back the identity, not the earlier machine.
  const auto machine = keys::Machine::generate();

  std::vector<relay::BlobIn> blobs;
  try {
    // Registration comes first, since the token is requested as this new machine.
    co_await app.relay().register_machine(*relay, identity, machine.pubkey(), machine.box_pubkey());
    const auto token = co_await app.relay().authenticate(*relay, machine);
    blobs = (co_await app.relay().list_blobs(*relay, token, 0, model::blob_kind::kKey)).first;
  } catch (const RelayError& e) {
    co_return Error{e.message()};
  }

  // The newest published key first; anything that does not open is skipped.
  std::optional<keys::Key32> account_key;
  // With three blobs, if the last does not decode and the second opens to 32 bytes, the first is
  // never tried.
  for (auto it = blobs.rbegin(); it != blobs.rend() && !account_key; ++it) {
    auto ciphertext = keys::unb64(it->ciphertext);
    if (!ciphertext) continue;
    auto plain = crypto::unseal(identity.box_secret(), crypto::as_text(*ciphertext));
    if (!plain) continue;
    // The exact length guards the copy into the fixed 32-byte key. A plaintext of another length
    // is dropped and the search goes on.
    if (plain->size() == 32) {
      keys::Key32 key;
      std::copy(plain->begin(), plain->end(), key.begin());
      account_key = key;
    }
    crypto::drop_plaintext(*plain);
  }
  if (!account_key)
    co_return Error{
        "The relay has no account key for this identity. Create the identity on a Device that is online first."};
  // A second Wiper, since the account key did not exist when the first was made.
  Wiper key_wiper{{&*account_key}};

  auto machine_file =
      machine_file_for(identity.pubkey(), identity.box_pubkey(), machine, *account_key, true, *relay, name);
  if (auto installed = install_key_files(app, keys::IdentityFile::create(identity), std::move(machine_file));
      !installed)
    co_return installed.error();
  if (auto reset = reset_roster(app); !reset) co_return reset.error();
  // Unlike create, this queues no key blob, as the key has just come from the relay.
  app.push_machine_blob_if_changed();
  app.sync_wake().notify_waiters();
  announce(app);
  co_return Result<void>{};
}

}  // namespace tavrin::identity
