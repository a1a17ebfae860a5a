/*
 * Lets a Device that holds an identity admit another one through a mailbox on the relay. The
 * holder opens the mailbox, hands out a string with a one-time public key, and leaves a background
 * task polling for a request; it then registers the joining machine and answers with the sealed
 * account key. The joiner posts its own public keys sealed to the one-time key, polls for the
 * answer and installs itself as a member. A per-app registry links the calls: pending pairings by
 * nonce for the holder, one cancellation slot for the joiner. Its mutexes are released before
 * anything is awaited or cancelled.
 */
#include "cli/identity/pairing.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/identity/identity.hpp"
#include "cli/identity/pairing_registry.hpp"
#include "cli/model/device.hpp"
#include "cli/model/name_limits.hpp"
#include "cli/model/request.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::pairing {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;

namespace {

constexpr const char* kPairingTarget = "tavrin::pairing";

// Guards the timings, which are handed out and replaced as whole copies.
std::mutex timings_mu;
Timings current_timings;

// The short form used for both the completed status and the completion event.
Json device_summary(const model::Device& device) {
  Json out = Json::object();
  out["id"] = device.id;
  out["model"] = device.model;
  out["name"] = device.name;
  out["os"] = device.os;
  return out;
}

// The status the waiting task leaves behind; the one-time secret goes with
// the wait, so a finished pairing cannot open anything any more.
void finish(app::App& app, const std::string& nonce, PairingStatus status) {
  auto& pairings = registry(app);
  std::lock_guard g(pairings.pending_mu);
  const auto it = pairings.pending.find(nonce);
  // No entry means cancel() took it first. Looking it up with find, not the index operator, keeps
  // a cancelled pairing from coming back.
  if (it == pairings.pending.end()) return;
  it->second.status = std::move(status);
  it->second.ephemeral.reset();
}

Task<void> waiting_task(std::shared_ptr<app::App> app, std::string nonce, std::string relay,
                        CancellationToken token) {
  auto wait = wait_for_request(*app, nonce, relay);
  auto limited = tavrin_platform::with_timeout(timings().holder_limit, std::move(wait));
  // The result has three layers: the outer one is empty on cancellation, the next is empty on
  // timeout, and the innermost holds the summary or an error. That is why the branches below go
  // from one star to three.
  auto outcome = co_await tavrin_platform::or_cancel(token, std::move(limited));
  // Only cancel() fires the token, and it has removed the entry already.
  if (!outcome) co_return;
  PairingStatus status;
  if (!*outcome) {
    status.value = PairingStatus::Failed{"Nobody joined within ten minutes"};
  } else if (**outcome) {
    status.value = PairingStatus::Completed{***outcome};
  } else {
    status.value = PairingStatus::Failed{(**outcome).message()};
  }
  finish(*app, nonce, std::move(status));
}

// Runs detached after a cancellation, so the shared pointer keeps the app alive and a relay
// failure ends in the log.
Task<void> close_mailbox(std::shared_ptr<app::App> app, std::string nonce) {
  try {
    const auto relay = app->relay_url();
    const auto file = app->machine_file();
    // Without a relay or a usable machine key no token can be had, so there is nothing to close
    // with.
    if (!relay || !file || !file->machine()) co_return;
    const auto token = co_await sync::token_or_register(*app, *relay);
    co_await app->relay().call("DELETE", *relay, "pair/" + relay::path_segment(nonce), token, std::nullopt);
  } catch (const RelayError& e) {
    // Closing is a courtesy to the relay; the mailbox expires anyway.
    log::debug(kPairingTarget, "closing a pairing mailbox", {{"error", e.message()}});
  }
}

// Polls the mailbox for the joiner's request; the sealed bytes.
Task<Result<keys::Bytes>> poll_request(app::App& app, const std::string& nonce, const std::string& relay) {
  // Read once, so a later set_timings does not change a poll that is already under way.
  const auto poll = timings().poll;
  // The loop has no limit of its own. It ends with a request, a relay error, or the timeout or
  // cancellation that the caller wraps around it.
  for (;;) {
    std::string token;
    try {
      // Asked for in each round, so that a token dropped below is replaced in the next one.
      token = co_await sync::token_or_register(app, relay);
    } catch (const RelayError& e) {
      co_return Error{e.message()};
    }
    std::optional<keys::Bytes> sealed;
    bool expired = false;
    try {
      auto reply = co_await app.relay().call("GET", relay, "pair/" + relay::path_segment(nonce) + "/request", token,
                                             std::nullopt);
      sealed = relay::decode_optional(reply);
    } catch (const RelayError& e) {
      // Only a 401 is survivable: the token is forgotten, the loop sleeps once and tries again
      // with a fresh one. Any other status ends the pairing.
      if (e.status() != 401) co_return Error{e.message()};
      expired = true;
    }
    if (expired) app.relay().forget_token();
    if (sealed) co_return std::move(*sealed);
    co_await tavrin_platform::sleep_for(poll);
  }
}

// Polls the mailbox for the holder's sealed reply and opens it.
Task<Result<model::PairReply>> poll_reply(app::App& app, const PairingString& parts, const keys::Machine& machine) {
  // The joiner has no token yet, so it asks with the nonce alone, and here every relay error ends
  // the wait.
  const auto poll = timings().poll;
  for (;;) {
    std::optional<keys::Bytes> sealed;
    try {
      sealed = co_await app.relay().pair_get_reply(parts.relay, parts.n);
    } catch (const RelayError& e) {
      co_return Error{e.message()};
    }
    // The holder seals its reply to the box key sent in the request, so this machine's box secret
    // opens it.
    if (sealed) co_return crypto::unseal_json<model::PairReply>(machine.box_secret(), crypto::as_text(*sealed));
    co_await tavrin_platform::sleep_for(poll);
  }
}

Task<Result<Json>> join(app::App& app, std::string text, std::optional<std::string> device_name) {
  auto parsed = parse_pairing_string(text);
  // Wiped before the parse result is looked at, so a malformed string is cleared as well.
  keys::wipe(text);
  if (!parsed) co_return parsed.error();
  if (auto problem = model::device_name_problem(device_name)) co_return *problem;
  const PairingString parts = std::move(*parsed);
  try {
    // An unreachable relay is reported here, before keys are made or a request is posted.
    co_await app.relay().health(parts.relay);
  } catch (const RelayError& e) {
    co_return Error{e.message()};
  }

  const auto machine = keys::Machine::generate();
  const auto facts = model::host_facts();
  model::Device device;
  // The id must be the machine's public key: the holder rejects a request in which the two differ.
  device.id = machine.pubkey();
  device.name = identity::is_named(device_name) ? *device_name : facts.name;
  device.model = facts.model;
  device.os = facts.os;
  device.os_version = facts.os_version;
  device.box_pubkey = machine.box_pubkey();
  device.updated_at = config::now_unix();

  model::PairRequest request{machine.pubkey(), machine.box_pubkey(), device};
  // Sealed to the one-time key from the pairing string, whose secret half sits in the holder's
  // pending entry.
  auto sealed = crypto::seal_json(parts.ek, request);
  if (!sealed) co_return sealed.error();
  try {
    co_await app.relay().pair_post_request(parts.relay, parts.n, crypto::as_text(*sealed));
  } catch (const RelayError& e) {
    co_return Error{e.message()};
  }
  // Sent once the request is in the mailbox; from here the joiner depends on the holder's answer.
  app.emit(events::Event{events::PairPosted{parts.n}});

  auto polling = poll_reply(app, parts, machine);
  auto answered = co_await tavrin_platform::with_timeout(timings().joiner_limit, std::move(polling));
  // An empty outer value is the timeout; the line after it passes on a relay or decryption error.
  if (!answered) co_return Error{"The other Device did not answer in time"};
  if (!*answered) co_return answered->error();
  model::PairReply reply = std::move(**answered);

  // From here on nothing waits, so a cancellation can no longer cut the
  // join in half.
  if (reply.identity_pubkey != parts.id)
    co_return Error{"The reply came from a different identity than the pairing string"};
  auto account_key = keys::unb64_32(reply.account_dek);
  // The text form is wiped whether or not it decoded to a 32-byte key.
  keys::wipe(reply.account_dek);
  if (!account_key) co_return account_key.error();

  keys::MachineFile file;
  file.machine_secret = keys::b64(machine.secret());
  file.identity_pubkey = reply.identity_pubkey;
  file.content_pubkey = reply.content_pubkey;
  file.account_dek = keys::b64(*account_key);
  keys::wipe(*account_key);
  file.name = device.name;
  file.os = device.os;
  file.os_version = device.os_version;
  file.model = device.model;
  // Already true: the holder registers the machine before it posts the reply.
  file.registered = true;
  file.relay_url = reply.relay_url;
  file.created_at = config::now_unix();
  // No identity file is installed here, and start() needs one, so joining does not by itself let
  // this Device pair others.
  app.set_machine(std::move(file));
  if (auto saved = app.save_machine(); !saved) co_return saved.error();
  if (auto set = app.set_relay_url(reply.relay_url); !set) co_return set.error();

  // The roster starts over with the same description of this Device that was sent to the holder.
  app.with_state([&](app::State& state) {
    state = app::State{};
    app::upsert_device(state.devices, device);
  });
  try {
    app.store().clear();
  } catch (const std::exception& e) {
    co_return Error{std::string("clearing the local store: ") + e.what()};
  }
  app.save_state();
  app.push_machine_blob_if_changed();
  app.emit(events::Event{events::IdentityChanged{true}});
  app.emit(events::Event{events::Snapshot{app.snapshot()}});

  Json out = Json::object();
  out["id"] = device.id;
  // The caller gets the short id of the identity joined, next to the new Device's own id.
  out["identity_id"] = keys::identity_id(reply.identity_pubkey);
  out["name"] = device.name;
  out["os"] = device.os;
  co_return out;
}

}  // namespace

Timings timings() {
  std::lock_guard g(timings_mu);
  return current_timings;
}

// Takes effect for waits and polls that read the timings afterwards.
void set_timings(Timings t) {
  std::lock_guard g(timings_mu);
  current_timings = t;
}

// Returns as soon as the mailbox is open and the wait is spawned. The outcome arrives later,
// through status() or the completion event.
Task<Result<Started>> start(std::shared_ptr<app::App> app) {
  const auto identity_file = app->identity_file();
  if (!identity_file) co_return Error{"Only the Device that holds the identity can pair others."};
  auto identity = identity_file->identity();
  if (!identity) co_return identity.error();
  const auto relay = app->relay_url();
  if (!relay) co_return Error{"Set a relay URL first. Pairing runs through the relay."};
  const auto machine_file = app->machine_file();
  if (!machine_file) co_return Error{"No machine"};
  // The machine key is parsed only to fail early; without this a broken file would surface in the
  // background, after a mailbox had been opened.
  if (auto machine = machine_file->machine(); !machine) co_return machine.error();

  std::string nonce;
  try {
    // A machine made offline by create is still unregistered, and the relay has to know it before
    // it can open a mailbox.
    if (!machine_file->registered) co_await sync::ensure_registered(*app, *relay);
    const auto token = co_await sync::token_or_register(*app, *relay);
    nonce = co_await app->relay().pair_create(*relay, token);
  } catch (const RelayError& e) {
    co_return Error{e.message()};
  }

  // A new key pair for each pairing: the public half goes into the string, the secret half into
  // the registry.
  auto ephemeral = keys::BoxSecret::generate();
  Started started{nonce, pairing_string({*relay, identity->pubkey(), ephemeral.public_text(), nonce})};
  CancellationToken token;
  {
    auto& pairings = registry(*app);
    std::lock_guard g(pairings.pending_mu);
    // The entry must exist before the task is spawned, since the task looks up both its secret and
    // its final status by this nonce. The token kept here and the one passed to the task cancel
    // together.
    pairings.pending[nonce] = PendingPairing{std::move(ephemeral), PairingStatus{}, token};
  }
  const tavrin_platform::Executor ex = co_await boost::asio::this_coro::executor;
  app->tasks().spawn(ex, waiting_task(app, nonce, *relay, token), "pairing wait");
  co_return started;
}

// Errors come back as a Result without touching the pending status, which waiting_task records.
// The checks up front fail before any polling starts.
Task<Result<Json>> wait_for_request(app::App& app, std::string nonce, std::string relay_url) {
  const auto identity_file = app.identity_file();
  if (!identity_file) co_return Error{"no identity"};
  auto identity = identity_file->identity();
  if (!identity) co_return Error{"no identity"};
  const auto machine_file = app.machine_file();
  if (!machine_file) co_return Error{"no machine"};
  if (auto machine = machine_file->machine(); !machine) co_return machine.error();

  auto sealed = co_await poll_request(app, nonce, relay_url);
  if (!sealed) co_return sealed.error();
  std::optional<keys::BoxSecret> secret;
  {
    auto& pairings = registry(app);
    std::lock_guard g(pairings.pending_mu);
    const auto it = pairings.pending.find(nonce);
    // Copied out under the lock, so that decryption runs without holding it. A missing entry or a
    // cleared secret means the pairing is already over.
    if (it != pairings.pending.end()) secret = it->second.ephemeral;
  }
  if (!secret) co_return Error{"pairing vanished"};
  auto request = crypto::unseal_json<model::PairRequest>(*secret, crypto::as_text(*sealed));
  // The local copy is dropped as soon as the request has been opened.
  secret.reset();
  if (!request) co_return request.error();

  // Both keys are checked before anything is registered under the identity.
  if (!keys::verifying_key(request->machine_pubkey) || !keys::unb64_32(request->box_pubkey))
    co_return Error{"joining Device sent a bad key"};
  // Ensures that the roster entry made below is filed under the very key that gets registered.
  if (request->device.id != request->machine_pubkey)
    co_return Error{"joining Device's metadata does not match its key"};

  std::string token;
  try {
    // Registration precedes the reply because the joiner marks itself registered as soon as it has
    // read that reply.
    co_await app.relay().register_machine(relay_url, *identity, request->machine_pubkey, request->box_pubkey);
  } catch (const RelayError& e) {
    co_return Error{e.message()};
  }
  // Holds the account key in readable form until it is sealed to the joiner's box key. The copy is
  // wiped before the sealing result is checked, so a failure clears it too.
  model::PairReply reply{identity->pubkey(), identity->box_pubkey(), machine_file->account_dek, relay_url};
  auto sealed_reply = crypto::seal_json(request->box_pubkey, reply);
  keys::wipe(reply.account_dek);
  if (!sealed_reply) co_return sealed_reply.error();
  try {
    token = co_await sync::token_or_register(app, relay_url);
    co_await app.relay().pair_post_reply(relay_url, token, nonce, crypto::as_text(*sealed_reply));
  } catch (const RelayError& e) {
    co_return Error{e.message()};
  }

  model::Device device = request->device;
  // The checked box key replaces whatever the joiner's description said, and the time comes from
  // this Device's clock.
  device.box_pubkey = request->box_pubkey;
  device.updated_at = config::now_unix();
  app.with_state([&](app::State& state) {
    app::upsert_device(state.devices, device);
    state.device_seen[device.id] = device.updated_at;
    state.online.insert(device.id);
    // Dropped before the push below, so that the push has no earlier hash to compare with.
    state.machine_blob_hash.reset();
  });
  app.push_machine_blob_if_changed();
  app.roster_changed(true);
  Json summary = device_summary(device);
  // Sent after the roster is updated, so a listener that reads the state finds the new Device
  // there.
  app.emit(events::Event{events::PairCompleted{nonce, summary}});
  co_return summary;
}

// The entry is moved out under the lock, so of two calls for the same nonce one does the work and
// the other returns. An unknown nonce is ignored.
void cancel(std::shared_ptr<app::App> app, const std::string& nonce, tavrin_platform::Executor ex) {
  std::optional<PendingPairing> removed;
  {
    auto& pairings = registry(*app);
    std::lock_guard g(pairings.pending_mu);
    const auto it = pairings.pending.find(nonce);
    if (it == pairings.pending.end()) return;
    removed = std::move(it->second);
    pairings.pending.erase(it);
  }
  // Fired after the entry is gone, which waiting_task relies on to leave without a status, and
  // outside the lock, so that code woken by it can take the mutex.
  removed->cancel.cancel();
  removed.reset();
  // Fetched first, because the next line moves the shared pointer into the spawned task.
  auto& tasks = app->tasks();
  tasks.spawn(ex, close_mailbox(std::move(app), nonce), "closing a pairing mailbox");
}

Json status(app::App& app, const std::string& nonce) {
  auto& pairings = registry(app);
  std::lock_guard g(pairings.pending_mu);
  const auto it = pairings.pending.find(nonce);
  if (it == pairings.pending.end()) {
    // An unknown nonce has the same shape as a failed pairing. A cancelled one also reads this
    // way, as cancel() erased its entry.
    PairingStatus unknown{PairingStatus::Failed{"Unknown pairing"}};
    return unknown.to_json();
  }
  return it->second.status.to_json();
}

// One join at a time: a new call takes over the slot and cancels the join that held it.
Task<Result<Json>> accept(app::App& app, std::string pairing_string, std::optional<std::string> device_name) {
  if (app.has_identity()) co_return Error{"This Device already belongs to an identity."};
  auto& pairings = registry(app);
  CancellationToken token;
  std::optional<CancellationToken> previous;
  {
    std::lock_guard g(pairings.wait_mu);
    // The swap happens under the lock, so two calls at once cannot both miss each other's token.
    previous = std::exchange(pairings.wait, token);
  }
  if (previous) previous->cancel();
  auto joining = join(app, std::move(pairing_string), std::move(device_name));
  auto outcome = co_await tavrin_platform::or_cancel(token, std::move(joining));
  // The slot is left alone here: whoever cancelled has already emptied it or put a newer join's
  // token in it.
  if (!outcome) co_return Error{"Pairing cancelled"};
  {
    std::lock_guard g(pairings.wait_mu);
    pairings.wait.reset();
  }
  co_return std::move(*outcome);
}

void abort(app::App& app) {
  auto& pairings = registry(app);
  std::optional<CancellationToken> token;
  {
    std::lock_guard g(pairings.wait_mu);
    // Emptied and read in one step, so a second abort finds nothing. With no join running this
    // does nothing.
    token = std::exchange(pairings.wait, std::nullopt);
  }
  if (token) token->cancel();
}

}  // namespace tavrin::pairing
