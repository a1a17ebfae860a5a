// Registering this machine, getting a token with registration on a sign-in
// 404, revoking this machine and deleting the identity, against the fake
// relay with real key files.
#include "cli/relay_io/registration.hpp"

#include <gtest/gtest.h>

#include "tests/cli/sync/sync_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace sync = tavrin::sync;
using tavrin_platform::Task;

// Counts the outbox rows of one kind in the given home; each comparison adds 0 or 1.
std::size_t count_kind(const std::filesystem::path& home, const std::string& kind) {
  std::size_t n = 0;
  for (const auto& r : outbox_rows(home)) n += r.kind == kind;
  return n;
}

// Puts the state where a Device that has already published would have it. Without these values,
// checks that registration cleared the hash and the flag would prove nothing, and a last_seq of 7
// lets a kept value be told from one reset to 0.
void mark_published(app::App& a) {
  a.with_state([](app::State& s) {
    s.machine_blob_hash = "published";
    s.credentials_uploaded = true;
    s.last_seq = 7;
  });
}

TEST(Registration, FirstRegistrationKeepsLastSeqAndQueuesNoKey) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account, {.on_relay = false, .registered = false});
  mark_published(*d.app);

  EXPECT_FALSE(relay_error([&] { return sync::ensure_registered(*d.app, relay.url()); }));

  EXPECT_EQ(relay.identity_of(d.id), account.identity.pubkey());
  EXPECT_TRUE(d.app->machine_file()->registered);
  // Read back from disk as well, since the flag in memory alone would be lost at the next start.
  auto on_disk = tavrin::config::read_json<keys::MachineFile>(d.home->path() / "machine.json");
  ASSERT_TRUE(on_disk);
  EXPECT_TRUE(on_disk->registered);
  auto s = d.app->state_copy();
  EXPECT_FALSE(s.machine_blob_hash);
  EXPECT_FALSE(s.credentials_uploaded);
  // A first registration leaves the 7 alone; registering again after a sign-in 404 sets it to 0,
  // as the next test checks.
  EXPECT_EQ(s.last_seq, 7);
  EXPECT_EQ(count_kind(d.home->path(), "key"), 0u);
}

TEST(Registration, SignIn404RegistersAgainAndQueuesEverything) {
  FakeRelay relay;
  Account account;
  // The machine file says registered while the relay does not know the Device, which is what makes
  // the sign-in answer 404.
  auto d = make_device(relay, account, {.on_relay = false, .registered = true});
  auto bot = new_bot(*d.app, "Ada");
  auto chat = d.app->dm_with(bot.id);
  ASSERT_TRUE(chat.ok());
  d.app->upsert_message(bot_text(chat->id, bot.id, "kept"), false);
  // Counted beforehand because the steps above may have queued chat rows themselves; only the
  // increase belongs to the new registration.
  const auto chats_before = count_kind(d.home->path(), "chat");
  mark_published(*d.app);

  // The lambda is a coroutine that captures by reference and is called on the spot. Its closure
  // lives until the end of this statement, and run finishes within it; storing the task to run
  // later would leave the captures dangling.
  auto token = run([&]() -> Task<std::optional<std::string>> {
    try {
      co_return co_await sync::token_or_register(*d.app, relay.url());
    } catch (const std::exception& e) {
      // An ASSERT cannot be used here: it expands to a plain return, which a coroutine must not
      // contain.
      ADD_FAILURE() << e.what();
    }
    co_return std::nullopt;
  }());
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->empty());
  EXPECT_TRUE(relay.has_machine(d.id));
  EXPECT_EQ(relay.requests("POST", "/v1/identities").size(), 1u);

  auto s = d.app->state_copy();
  EXPECT_EQ(s.last_seq, 0);
  EXPECT_FALSE(s.machine_blob_hash);
  EXPECT_FALSE(s.credentials_uploaded);

  // The account key, sealed to the identity's content key.
  std::vector<OutboxRow> keys_out;
  for (auto& r : outbox_rows(d.home->path()))
    if (r.kind == "key") keys_out.push_back(r);
  ASSERT_EQ(keys_out.size(), 1u);
  // Opening the row with the identity's secret proves who it was sealed to, not just that a key
  // row exists.
  auto opened = tavrin::crypto::unseal(account.identity.box_secret(), tavrin::crypto::as_text(keys_out[0].ciphertext));
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(*opened, keys::Bytes(account.dek.begin(), account.dek.end()));
  EXPECT_GE(count_kind(d.home->path(), "roster"), 1u);
  EXPECT_GT(count_kind(d.home->path(), "chat"), chats_before);
}

TEST(Registration, PairedDeviceWithoutIdentityFailsWithoutCallingTheRelay) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account, {.holds_identity = false, .on_relay = false, .registered = false});
  relay.clear_requests();
  auto e = relay_error([&] { return sync::ensure_registered(*d.app, relay.url()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->message(), "this Device is not registered and holds no identity key");
  // No status means the error was raised locally and is not an answer from the relay.
  EXPECT_FALSE(e->status());
  EXPECT_TRUE(relay.requests().empty());
}

TEST(Registration, SignIn404OnAPairedDeviceIsReturnedAsItIs) {
  FakeRelay relay;
  Account account;
  // Counting as registered lets the sign-in go out, but without the identity key the Device cannot
  // register again, so the 404 reaches the caller.
  auto d = make_device(relay, account, {.holds_identity = false, .on_relay = false, .registered = true});
  auto e = relay_error([&] { return sync::token_or_register(*d.app, relay.url()); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->status(), 404);
  EXPECT_TRUE(relay.requests("POST", "/v1/identities").empty());
  EXPECT_EQ(d.app->state_copy().last_seq, 0);
}

TEST(Registration, MachineFileWriteFailureAfterTheRelayAccepted) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account, {.on_relay = false, .registered = false});
  // A folder where machine.json must go: the move over it fails.
  std::filesystem::remove(d.home->path() / "machine.json");
  // The inner folder keeps machine.json non-empty, so a plain remove could not clear it out of the
  // way either.
  std::filesystem::create_directories(d.home->path() / "machine.json" / "inside");

  auto e = relay_error([&] { return sync::ensure_registered(*d.app, relay.url()); });
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->message().empty());
  EXPECT_FALSE(e->status());
  // The relay's side is not undone: it knows the machine although the caller got an error.
  EXPECT_TRUE(relay.has_machine(d.id));
}

TEST(Registration, RevocationRemovesThisMachine) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  run(sync::revoke_self(*d.app));
  EXPECT_TRUE(relay.is_revoked(d.id));
}

TEST(Registration, RevocationAgainstASilentRelayEndsAtTheLimit) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  // The relay answers nothing for far longer than the limit; the limit
  // cancels the transfer and the call returns.
  relay.set_delay(std::chrono::minutes(10));
  // Two limits: 200 ms is the one under test, two minutes is how long the test itself waits. Both
  // are far below the relay's ten-minute delay, so an early return can only come from the first.
  run(sync::revoke_self(*d.app, std::chrono::milliseconds(200)), std::chrono::minutes(2));
  relay.set_delay(std::chrono::milliseconds(0));
  EXPECT_FALSE(relay.is_revoked(d.id));
}

TEST(Registration, RevocationWithoutRelayDoesNothing) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account, {.relay_url = false});
  relay.clear_requests();
  run(sync::revoke_self(*d.app));
  EXPECT_TRUE(relay.requests().empty());
}

TEST(Registration, IdentityDeletion) {
  FakeRelay relay;
  Account account;
  auto d = make_device(relay, account);
  auto done = run(sync::delete_identity(*d.app));
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(relay.requests("DELETE", "/v1/identity").size(), 1u);
  EXPECT_TRUE(relay.is_revoked(d.id));

  // The first Device was removed along with the identity, so the refusal needs a fresh one.
  auto other = make_device(relay, account);
  relay.fail_next(500, 1, R"({"error":"relay is busy"})");
  // The sign-in takes the forced answer.
  auto refused = run(sync::delete_identity(*other.app));
  ASSERT_FALSE(refused.ok());
  // The message is the "error" field of the relay's JSON body, passed on unchanged.
  EXPECT_EQ(refused.message(), "relay is busy");
}

}  // namespace
}  // namespace tavrin_test
