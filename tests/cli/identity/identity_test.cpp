// Creating, restoring and pairing identities across temporary homes that
// share one fake relay.
#include "cli/identity/identity.hpp"

#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/device.hpp"
#include "cli/model/request.hpp"
#include "cli/identity/pairing.hpp"
#include "cli/identity/pairing_registry.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/url_encoding.hpp"
#include "support/async.hpp"
#include "support/fake_relay.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace {

using tavrin_platform::Json;
namespace identity = tavrin::identity;
namespace pairing = tavrin::pairing;
namespace keys = tavrin::keys;

// A file that cannot be read becomes a JSON null instead of a failure here, so the test stops at
// its own comparison of a field.
Json read_json(const std::filesystem::path& path) {
  auto text = tavrin::config::read_file(path);
  return text ? Json::parse(*text) : Json(nullptr);
}

// Puts one space between words and none at the ends, the form in which identity.restore and
// secret_from_phrase() take the phrase.
std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Gives each test one fake relay and up to three empty homes. Tests drive the homes through
// call(), as a client of the API would, and then check the outcome from several sides: the files
// in the home, the state in memory, the events and what the relay has recorded.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay URL is read from the environment, so the variables that could bring in another
    // relay or mode from the developer's shell are cleared before the fake one is set. Tests that
    // need a home without a relay unset TAVRIN_RELAY_URL again.
    env.unset("TAVRIN_DEFAULT_RELAY_URL").unset("TAVRIN_DEV").set("TAVRIN_RELAY_URL", relay.url());
    pairing::Timings fast;
    // Shortens just the polling interval, so that both sides notice each other's messages within
    // about 10 ms; the limits on waiting keep their defaults until a test changes them.
    fast.poll = std::chrono::milliseconds(10);
    pairing::set_timings(fast);
  }
  // The timings are shared by the whole process and not held by the fixture. Without this reset, a
  // limit of 50 ms set by one test would cut short the pairings of the next.
  void TearDown() override { pairing::set_timings({}); }

  std::shared_ptr<tavrin::app::App> home(tavrin_test::TempDir& dir) { return tavrin_test::load_app(dir.path()); }

  // Runs the method to its end and folds a failure into {"error": message}. A test can then
  // compare a result or an error with the same lookup, but has to check for the expected field
  // first, because a failed call returns an object as well.
  Json call(const std::shared_ptr<tavrin::app::App>& app, const std::string& method, Json params = nullptr) {
    auto outcome = tavrin_test::run_boxed(tavrin::api::dispatch(app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }

  // What the sync task would do for the account key: upload the queued
  // "key" blobs of the holder to the relay.
  void upload_key_blobs(const std::shared_ptr<tavrin::app::App>& app, const std::filesystem::path& dir) {
    // The relay takes a blob only with a token, and a home that has just been created is not
    // registered yet, so this call may register the machine first.
    const auto token = tavrin_test::run_boxed(tavrin::sync::token_or_register(*app, relay.url()));
    for (const auto& row : tavrin_test::outbox_rows(dir)) {
      // Rows of other kinds are left alone, and no row is removed from the outbox. The home looks
      // the same afterwards; just the relay has changed.
      if (row.kind != "key") continue;
      tavrin::relay::UploadItem item;
      item.id = row.id;
      item.kind = row.kind;
      item.ciphertext.assign(row.ciphertext.begin(), row.ciphertext.end());
      tavrin_test::run_boxed(app->relay().put_blob(relay.url(), token, item));
    }
  }

  // Waits until the holder's pairing is no longer waiting.
  Json settled_status(tavrin::app::App& app, const std::string& nonce) {
    // There is no limit in this loop. A pairing that nobody answers leaves "waiting" when the
    // holder's limit runs out, so a test that expects that has to shorten the limit before it
    // starts the pairing. An unknown nonce reports "failed" and ends the loop at once.
    for (;;) {
      Json s = pairing::status(app, nonce);
      if (s["state"] != "waiting") return s;
      tavrin_test::run(tavrin_platform::sleep_for(std::chrono::milliseconds(5)));
    }
  }

  tavrin_test::EnvGuard env;
  tavrin_test::FakeRelay relay;
  tavrin_test::TempDir dir_a, dir_b, dir_c;
};

TEST_F(IdentityTest, CreateWritesTheKeyFilesAndTheLeadBot) {
  auto a = home(dir_a);
  // Subscribed before the call, because the events checked at the end are sent while
  // identity.create runs.
  auto rx = a->subscribe();
  const Json created = call(a, "identity.create", Json{{"device_name", "  desk  "}});
  ASSERT_TRUE(created["phrase"].is_array()) << created.dump();
  ASSERT_EQ(created["phrase"].size(), 13u);
  EXPECT_EQ(created["device_id"], *a->this_device_id());

  const Json id_file = read_json(dir_a.path() / "identity.json");
  // Goes the way back from words to secret. The match with master_secret shows that the phrase
  // alone is enough to rebuild the identity, which is what identity.restore depends on.
  auto secret = keys::secret_from_phrase(joined(created["phrase"].get<std::vector<std::string>>()));
  ASSERT_TRUE(secret.ok());
  EXPECT_EQ(id_file["master_secret"], keys::b64(*secret));
  const Json machine = read_json(dir_a.path() / "machine.json");
  // The spaces around the name are kept. They are ignored just for deciding whether a name is
  // blank, as the next test shows.
  EXPECT_EQ(machine["name"], "  desk  ");
  // Creating an identity does not register the machine, even with a relay configured. Registration
  // waits for the first step that needs a token, such as pair.start.
  EXPECT_EQ(machine["registered"], false);
  EXPECT_EQ(machine["relay_url"], relay.url());
  EXPECT_EQ(machine["identity_pubkey"], keys::Identity::from_master(*secret).pubkey());

  const auto state = a->state_copy();
  ASSERT_EQ(state.devices.size(), 1u);
  EXPECT_EQ(state.devices[0].id, *a->this_device_id());
  ASSERT_EQ(state.bots.size(), 1u);
  EXPECT_EQ(state.bots[0].name, "Chef");
  EXPECT_EQ(state.bots[0].provider, "deepseek");
  EXPECT_EQ(state.bots[0].runner_id, *a->this_device_id());
  ASSERT_EQ(state.chats.size(), 1u);
  EXPECT_TRUE(state.chats[0].is_pinned);

  // The account key waits in the outbox, sealed to the identity's content key.
  int key_blobs = 0;
  for (const auto& row : tavrin_test::outbox_rows(dir_a.path())) {
    if (row.kind != "key") continue;
    ++key_blobs;
    // The key pair for unsealing is derived from the master secret, so whoever has the phrase can
    // open this blob. It has to hold the same account_dek as machine.json, or a restored Device
    // could not read the account's data.
    auto plain = tavrin::crypto::unseal(keys::Identity::from_master(*secret).box_secret(),
                                        tavrin::crypto::as_text(row.ciphertext));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(keys::b64(*plain), machine["account_dek"]);
  }
  EXPECT_EQ(key_blobs, 1);
  const auto names = tavrin_test::names(tavrin_test::drain(rx));
  // Guards the index below: with fewer than two names, size() - 2 would wrap around. Just the last
  // two events are pinned down, with the snapshot after the change of identity.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "identity.changed");
  EXPECT_EQ(names.back(), "snapshot");

  EXPECT_EQ(call(a, "identity.create")["error"],
            "This Device already has an identity. Remove " + dir_a.path().string() + " first.");
}

TEST_F(IdentityTest, CreateWithoutANameOrRelay) {
  // Undoes the URL that SetUp has set, and has to come before the home is loaded and used.
  env.unset("TAVRIN_RELAY_URL");
  auto a = home(dir_a);
  ASSERT_TRUE(call(a, "identity.create", Json{{"device_name", "   "}})["phrase"].is_array());
  const Json machine = read_json(dir_a.path() / "machine.json");
  EXPECT_EQ(machine["name"], tavrin::model::host_facts().name);
  // value() with a null default accepts both forms of "no relay": a key that is absent and a key
  // that holds null.
  EXPECT_TRUE(machine.value("relay_url", Json(nullptr)).is_null());
}

TEST_F(IdentityTest, RestoreRefusals) {
  auto c = home(dir_c);
  EXPECT_EQ(call(c, "identity.restore")["error"], "missing phrase");
  EXPECT_EQ(call(c, "identity.restore", Json{{"phrase", "not a phrase"}})["error"],
            "Backup phrase has the wrong length");
  // Both refusals above come from checks on the phrase itself, so no request may have gone out by
  // now.
  EXPECT_TRUE(relay.requests().empty());

  // A valid phrase of an identity the relay has no key for.
  const auto words = keys::phrase_from_secret(keys::random_key());
  EXPECT_EQ(call(c, "identity.restore", Json{{"phrase", joined(words)}})["error"],
            "The relay has no account key for this identity. Create the identity on a Device that is online first.");
  // A failed restore must leave neither file behind. A leftover machine.json would make the home
  // count as belonging to an identity and block the next attempt.
  EXPECT_FALSE(std::filesystem::exists(dir_c.path() / "machine.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_c.path() / "identity.json"));

  env.unset("TAVRIN_RELAY_URL");
  auto lone = home(dir_b);
  // "x" is no valid phrase either, so this message also fixes the order: the missing relay is
  // reported before the phrase is read.
  EXPECT_EQ(call(lone, "identity.restore", Json{{"phrase", "x"}})["error"],
            "Set a relay URL first. Restoring unwraps the account key from the relay.");
}

TEST_F(IdentityTest, CreatePairAndRestoreAcrossThreeHomes) {
  auto a = home(dir_a);
  auto b = home(dir_b);
  auto c = home(dir_c);
  const Json created = call(a, "identity.create", Json{{"device_name", "holder"}});
  ASSERT_TRUE(created["phrase"].is_array());

  const Json started = call(a, "pair.start");
  ASSERT_TRUE(started["pairing_string"].is_string()) << started.dump();
  const std::string nonce = started["nonce"];
  // Nobody has posted a request yet, so the state stands alone, without a device or an error.
  EXPECT_EQ(call(a, "pair.status", Json{{"nonce", nonce}}), (Json{{"state", "waiting"}}));
  const std::string text = started["pairing_string"];
  // The relay URL is percent-encoded because its colon and slashes would otherwise stand bare
  // inside the query of the pairing string.
  EXPECT_TRUE(text.starts_with("tavrin://pair?relay=" + tavrin_platform::url::percent_encode(relay.url()) + "&id="));
  // Starting registered the holder first.
  EXPECT_EQ(read_json(dir_a.path() / "machine.json")["registered"], true);

  auto b_events = b->subscribe();
  // The blanks and the line break around the string stand for what copying and pasting adds;
  // parsing has to ignore them.
  const Json joined_b = call(b, "pair.accept", Json{{"pairing_string", "  " + text + "\n"}, {"device_name", "laptop"}});
  ASSERT_TRUE(joined_b.contains("identity_id")) << joined_b.dump();
  const auto identity_pubkey = read_json(dir_a.path() / "machine.json")["identity_pubkey"].get<std::string>();
  EXPECT_EQ(joined_b["identity_id"], keys::identity_id(identity_pubkey));
  EXPECT_EQ(joined_b["name"], "laptop");
  EXPECT_EQ(joined_b["id"], *b->this_device_id());

  // The accept has returned on the joiner's side, but the holder finishes in its own background
  // task, so its status has to be waited for before the holder's state is read.
  const Json status = settled_status(*a, nonce);
  EXPECT_EQ(status["state"], "completed") << status.dump();
  EXPECT_EQ(status["device"]["id"], *b->this_device_id());
  EXPECT_EQ(status["device"]["name"], "laptop");
  const auto a_state = a->state_copy();
  EXPECT_EQ(a_state.devices.size(), 2u);
  EXPECT_TRUE(a_state.online.count(*b->this_device_id()));
  EXPECT_TRUE(relay.has_machine(*b->this_device_id()));
  EXPECT_EQ(relay.identity_of(*b->this_device_id()), identity_pubkey);

  // The joiner's files: a registered machine of the same identity, no master.
  const Json b_machine = read_json(dir_b.path() / "machine.json");
  const Json a_machine = read_json(dir_a.path() / "machine.json");
  EXPECT_EQ(b_machine["registered"], true);
  EXPECT_EQ(b_machine["relay_url"], relay.url());
  EXPECT_EQ(b_machine["identity_pubkey"], a_machine["identity_pubkey"]);
  EXPECT_EQ(b_machine["content_pubkey"], a_machine["content_pubkey"]);
  // The joiner gets the account key itself, so both Devices can read the same data, while the
  // master secret stays with the holder. The absent identity.json below is what makes pair.start
  // refuse on this home.
  EXPECT_EQ(b_machine["account_dek"], a_machine["account_dek"]);
  EXPECT_EQ(b_machine["name"], "laptop");
  EXPECT_EQ(read_json(dir_b.path() / "settings.json")["relay_url"], relay.url());
  EXPECT_FALSE(std::filesystem::exists(dir_b.path() / "identity.json"));
  // Pairing gives the joiner its own Device record and nothing about the holder, whereas the
  // holder already lists both.
  EXPECT_EQ(b->state_copy().devices.size(), 1u);
  const auto b_names = tavrin_test::names(tavrin_test::drain(b_events));
  EXPECT_EQ(b_names.front(), "pair.posted");
  EXPECT_EQ(b_names.back(), "snapshot");
  EXPECT_EQ(call(b, "pair.start")["error"], "Only the Device that holds the identity can pair others.");
  // The home's own state is checked before the code is used, so the answer is about the identity
  // and not about a code that was already used.
  EXPECT_EQ(call(b, "pair.accept", Json{{"pairing_string", text}})["error"],
            "This Device already belongs to an identity.");

  // A third Device restores from the phrase once the account key is on the relay.
  upload_key_blobs(a, dir_a.path());
  const Json restored =
      call(c, "identity.restore", Json{{"phrase", joined(created["phrase"].get<std::vector<std::string>>())}});
  ASSERT_TRUE(restored.contains("device_id")) << restored.dump();
  const Json c_machine = read_json(dir_c.path() / "machine.json");
  EXPECT_EQ(c_machine["registered"], true);
  EXPECT_EQ(c_machine["relay_url"], relay.url());
  EXPECT_EQ(c_machine["account_dek"], a_machine["account_dek"]);
  // Unlike the Device that joined by pairing, a restored one holds the master secret, since the
  // phrase encodes it.
  EXPECT_EQ(read_json(dir_c.path() / "identity.json")["master_secret"],
            read_json(dir_a.path() / "identity.json")["master_secret"]);
  EXPECT_EQ(c->state_copy().devices.size(), 1u);
  // Restoring creates no lead bot of its own, in contrast to identity.create, so an account does
  // not gain a second one with each restored Device.
  EXPECT_TRUE(c->state_copy().bots.empty());
}

TEST_F(IdentityTest, NobodyJoinsInTime) {
  // Starts from the current timings so that the 10 ms polling from SetUp stays in force, and
  // changes the limit before pair.start begins to wait. The message below says ten minutes
  // whatever the limit is.
  auto timings = pairing::timings();
  timings.holder_limit = std::chrono::milliseconds(50);
  pairing::set_timings(timings);
  auto a = home(dir_a);
  ASSERT_TRUE(call(a, "identity.create")["phrase"].is_array());
  const Json started = call(a, "pair.start");
  ASSERT_TRUE(started.contains("nonce"));
  const std::string nonce = started["nonce"];
  EXPECT_EQ(settled_status(*a, nonce), (Json{{"state", "failed"}, {"error", "Nobody joined within ten minutes"}}));
  // The one-time secret went with the wait.
  auto& pairings = tavrin::pairing::registry(*a);
  // The background task works on the same map, so the lock is needed for reading it. The entry
  // itself stays after the failure, so that pair.status can still report the error; just the
  // secret in it is cleared.
  std::lock_guard g(pairings.pending_mu);
  EXPECT_FALSE(pairings.pending.at(nonce).ephemeral.has_value());
}

TEST_F(IdentityTest, HolderRefusesBadRequestsBeforeRegistering) {
  struct Case {
    const char* name;
    bool bad_machine_key;
    bool bad_box_key;
    bool other_id;
    const char* error;
  };
  // One thing is wrong in each row, so each error can be traced to its own check.
  const Case cases[] = {
      {"machine key", true, false, false, "joining Device sent a bad key"},
      {"box key", false, true, false, "joining Device sent a bad key"},
      {"device id", false, false, true, "joining Device's metadata does not match its key"},
  };
  auto a = home(dir_a);
  ASSERT_TRUE(call(a, "identity.create")["phrase"].is_array());
  for (const auto& c : cases) {
    // A failed pairing is finished and cannot take another request, so each row opens its own.
    const Json started = call(a, "pair.start");
    ASSERT_TRUE(started.contains("nonce")) << c.name;
    // Reads the code as a joining Device would: n names the mailbox and ek is the key that the
    // request is sealed to.
    auto parts = pairing::parse_pairing_string(started["pairing_string"].get<std::string>());
    ASSERT_TRUE(parts.ok());
    const auto joiner = keys::Machine::generate();
    tavrin::model::PairRequest request;
    request.machine_pubkey = c.bad_machine_key ? std::string("AAAA") : joiner.pubkey();
    request.box_pubkey = c.bad_box_key ? std::string("not-a-key!") : joiner.box_pubkey();
    // The id follows request.machine_pubkey, so the row with the bad machine key still has a
    // matching id and cannot be refused for the mismatch instead. The last row uses the key of an
    // unrelated machine.
    request.device.id = c.other_id ? keys::Machine::generate().pubkey() : request.machine_pubkey;
    request.device.name = "intruder";
    // Sealed correctly to the holder's one-time key, so the holder can open the request and has to
    // refuse it for what it says.
    auto sealed = tavrin::crypto::seal_json(parts->ek, request);
    ASSERT_TRUE(sealed.ok());
    tavrin_test::run(a->relay().pair_post_request(relay.url(), parts->n, tavrin::crypto::as_text(*sealed)));
    EXPECT_EQ(settled_status(*a, parts->n), (Json{{"state", "failed"}, {"error", c.error}})) << c.name;
    // Neither the key in the request nor the joiner's real one may be known to the relay: the
    // checks have to run before the holder registers the new machine, since a refusal afterwards
    // would leave it registered.
    EXPECT_FALSE(relay.has_machine(request.machine_pubkey)) << c.name;
    EXPECT_FALSE(relay.has_machine(joiner.pubkey())) << c.name;
  }
}

TEST_F(IdentityTest, CancellingAPairing) {
  auto a = home(dir_a);
  ASSERT_TRUE(call(a, "identity.create")["phrase"].is_array());
  const Json started = call(a, "pair.start");
  const std::string nonce = started["nonce"];
  EXPECT_EQ(call(a, "pair.cancel", Json{{"nonce", nonce}}), Json(nullptr));
  // Cancelling removes the entry, so the nonce is unknown from then on. A pairing that ran out of
  // time keeps its entry and its own error.
  EXPECT_EQ(call(a, "pair.status", Json{{"nonce", nonce}}),
            (Json{{"state", "failed"}, {"error", "Unknown pairing"}}));
  // Cancelling a nonce that was never issued succeeds quietly, so a client may cancel without
  // knowing whether the pairing still exists.
  EXPECT_EQ(call(a, "pair.cancel", Json{{"nonce", "never-issued"}}), Json(nullptr));
  // The mailbox is closed in the background.
  while (relay.requests("DELETE", "/v1/pair/" + nonce).empty())
    tavrin_test::run(tavrin_platform::sleep_for(std::chrono::milliseconds(5)));
  const Json again = call(a, "pair.start", Json::object());
  ASSERT_TRUE(again["pairing_string"].is_string());
  EXPECT_NE(again["nonce"], nonce);
  // The waiting task and the closing task let go of the application.
  EXPECT_EQ(call(a, "pair.cancel", Json{{"nonce", again["nonce"]}}), Json(nullptr));
  while (a.use_count() > 1) tavrin_test::run(tavrin_platform::sleep_for(std::chrono::milliseconds(5)));
}

// A mailbox that nobody answers: opened on the relay by the holder's
// machine, with a one-time key of the test's own.
std::string silent_mailbox(tavrin_test::FakeRelay& relay, tavrin::app::App& holder) {
  const auto token = tavrin_test::run_boxed(tavrin::sync::token_or_register(holder, relay.url()));
  const auto nonce = tavrin_test::run_boxed(holder.relay().pair_create(relay.url(), token));
  // The secret half of this key is gone when the function returns, so nobody could open a request
  // sent to this mailbox. To the joiner the string is still complete and well formed.
  const auto ek = keys::BoxSecret::generate();
  return pairing::pairing_string({relay.url(), holder.machine_file()->identity_pubkey, ek.public_text(), nonce});
}

TEST_F(IdentityTest, JoinerFailures) {
  auto a = home(dir_a);
  auto b = home(dir_b);
  ASSERT_TRUE(call(a, "identity.create")["phrase"].is_array());
  // Registers the holder up front, so the mailboxes opened below find a registered machine.
  tavrin_test::run(tavrin::sync::ensure_registered(*a, relay.url()));
  auto accept = [&](const std::string& text) { return call(b, "pair.accept", Json{{"pairing_string", text}}); };

  auto timings = pairing::timings();
  // Long enough to post a request and poll a few times, short enough for the test to see the wait
  // run out.
  timings.joiner_limit = std::chrono::milliseconds(50);
  pairing::set_timings(timings);
  EXPECT_EQ(accept(silent_mailbox(relay, *a))["error"], "The other Device did not answer in time");

  // A code whose mailbox already holds a request, and one the relay does not know.
  const std::string used = silent_mailbox(relay, *a);
  auto parts = pairing::parse_pairing_string(used);
  ASSERT_TRUE(parts.ok());
  // Puts a request into the mailbox by hand. A mailbox takes one, so the accept that follows is
  // turned away when it posts its own.
  tavrin_test::run(b->relay().pair_post_request(relay.url(), parts->n, "first"));
  EXPECT_EQ(accept(used)["error"],
            "This code was already used. Each code pairs one Device; get a fresh one from the other Device.");
  // Changes just the mailbox name and keeps the valid keys and relay, so the failure can come from
  // nothing but the relay not knowing the mailbox.
  parts->n = "gone";
  EXPECT_EQ(accept(pairing::pairing_string(*parts))["error"],
            "The other Device stopped waiting on this code. Get a fresh one from it.");
  EXPECT_EQ(accept("hello")["error"], "That is not a Tavrin pairing string");
  EXPECT_EQ(accept("tavrin://pair?relay=x")["error"], "Pairing string is missing a field");

  // A second accept while the first still waits cancels the first.
  timings.joiner_limit = std::chrono::seconds(600);
  pairing::set_timings(timings);
  const std::string waiting = silent_mailbox(relay, *a);
  const std::string waiting_nonce = pairing::parse_pairing_string(waiting)->n;
  // Spawned and not sent through call(), because call() returns when the accept has ended, and
  // this one has to be waiting while the second starts.
  tavrin_test::Spawned<tavrin::api::Outcome> first(
      tavrin::api::dispatch(b, "pair.accept", Json{{"pairing_string", waiting}}));
  // Once the relay has seen the request, the first accept is known to be waiting for its answer.
  // Starting the second earlier would test a different moment.
  while (relay.requests("POST", "/v1/pair/" + waiting_nonce + "/request").empty())
    tavrin_test::run(tavrin_platform::sleep_for(std::chrono::milliseconds(5)));
  const std::string later = silent_mailbox(relay, *a);
  const std::string later_nonce = pairing::parse_pairing_string(later)->n;
  tavrin_test::Spawned<tavrin::api::Outcome> second(
      tavrin::api::dispatch(b, "pair.accept", Json{{"pairing_string", later}}));
  // The second accept is still waiting on its own mailbox here, so the first one's end comes from
  // the cancellation and not from an answer.
  EXPECT_EQ(first.result().message(), "Pairing cancelled");
  while (relay.requests("POST", "/v1/pair/" + later_nonce + "/request").empty())
    tavrin_test::run(tavrin_platform::sleep_for(std::chrono::milliseconds(5)));
  EXPECT_EQ(call(b, "pair.abort"), Json(nullptr));
  EXPECT_EQ(second.result().message(), "Pairing cancelled");
  // With no accept left to stop, the call still succeeds, so aborting twice does no harm.
  EXPECT_EQ(call(b, "pair.abort"), Json(nullptr));
  // None of the failed or cancelled attempts may leave a machine file, or the next accept would be
  // refused because the home already belongs to an identity.
  EXPECT_FALSE(std::filesystem::exists(dir_b.path() / "machine.json"));
}

TEST(PairingString, Reading) {
  struct Case {
    std::string text;
    std::optional<pairing::PairingString> parts;
    std::string error;
  };
  // The fields may come in any order, unknown ones are ignored, and text in front of "pair?" does
  // not matter. Escapes work in either case, broken ones such as "%zz" and a final "%" stay as
  // they are, and "+" is not turned into a space. The byte 0xFF is no valid UTF-8 and becomes the
  // replacement character EF BF BD. Of two fields with the same name the last wins, and a field
  // without a value counts as present but empty.
  const Case cases[] = {
      {"tavrin://pair?relay=http%3A%2F%2Fr&id=I&ek=E&n=N", pairing::PairingString{"http://r", "I", "E", "N"}, ""},
      {"  tavrin://pair?n=N&ek=E&id=I&relay=R&extra=1 \n", pairing::PairingString{"R", "I", "E", "N"}, ""},
      {"open this: pair?relay=R&id=I&ek=E&n=N", pairing::PairingString{"R", "I", "E", "N"}, ""},
      {"tavrin://pair?relay=%3a%3A&id=a+b&ek=%zz&n=50%", pairing::PairingString{"::", "a+b", "%zz", "50%"}, ""},
      {"tavrin://pair?relay=%FF&id=I&ek=E&n=N&n=M", pairing::PairingString{"\xEF\xBF\xBD", "I", "E", "M"}, ""},
      {"tavrin://pair?relay&id=&ek=E&n=N", pairing::PairingString{"", "", "E", "N"}, ""},
      {"tavrin://pair?relay=R&id=I&n=N", std::nullopt, "Pairing string is missing a field"},
      {"tavrin://pair?relay=R&id=I&ek=E", std::nullopt, "Pairing string is missing a field"},
      {"https://example.com/?relay=R", std::nullopt, "That is not a Tavrin pairing string"},
  };
  for (const auto& c : cases) {
    auto got = pairing::parse_pairing_string(c.text);
    // parts being set marks the rows that must parse; the other rows compare the message instead.
    // The four fields are compared one by one so that a failure names the one that differs.
    if (c.parts) {
      ASSERT_TRUE(got.ok()) << c.text << ": " << got.message();
      EXPECT_EQ(got->relay, c.parts->relay) << c.text;
      EXPECT_EQ(got->id, c.parts->id) << c.text;
      EXPECT_EQ(got->ek, c.parts->ek) << c.text;
      EXPECT_EQ(got->n, c.parts->n) << c.text;
    } else {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.message(), c.error) << c.text;
    }
  }
  // Letters, digits and "-", "_", "." and "~" stay as they are; ":" becomes %3A and "/" becomes
  // %2F, with upper-case hex digits.
  EXPECT_EQ(tavrin_platform::url::percent_encode("https://r.example:8/x_y-z.~"), "https%3A%2F%2Fr.example%3A8%2Fx_y-z.~");
}

}  // namespace
