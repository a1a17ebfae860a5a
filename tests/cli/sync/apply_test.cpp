// The applier by kind: which blobs are taken in once, which are opened with
// which key, what reaches the Device records and live turns, and what is
// deleted from the relay; jobs refused or taken in twice.
#include "cli/sync/apply.hpp"

#include <gtest/gtest.h>

#include "cli/model/job.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "support/anthropic_replies.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/runtime/runtime_fixtures.hpp"
#include "tests/cli/sync/blob_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin::relay::BlobIn;

// Payloads come in two forms. Account-wide kinds are built by account_bytes with a label naming
// the kind, directed ones by sealed_bytes for one Device's box key. Most tests hand a blob to
// apply and then look at this Device's state, its events, its log or the relay.
struct ApplyTest : PeerFixture {
  model::Chat chat = add_chat("Team");

  // The "chat" label has to match the blob kind: the envelope tests below show that the same
  // account with another label gives a blob that does not open.
  std::string chat_blob(const model::ChatBlob& op) { return account_bytes(account, "chat", op); }
  model::Message user_message(const std::string& text) {
    return model::Message::create(chat.id, model::Author::you(), model::Body::text(text));
  }
  // A copy in the order the ids were remembered, oldest first, so back() is the blob handled last.
  std::vector<std::string> applied() {
    return me.app->with_state([](app::State& s) { return s.applied_blobs; });
  }
  model::MachineBlob machine_of(model::Device device, std::vector<model::LiveTurn> turns = {}) {
    return model::MachineBlob{std::move(device), std::move(turns)};
  }
  model::LiveTurn turn(const std::string& job_id) { return model::LiveTurn{job_id, chat.id, "bot-x", {}, {}}; }
  // A Device with no entry reads as an empty list, so callers cannot tell "no entry" from "an
  // entry without turns".
  std::vector<model::LiveTurn> turns_of(const std::string& device_id) {
    return me.app->with_state([&](app::State& s) {
      auto it = s.device_turns.find(device_id);
      return it == s.device_turns.end() ? std::vector<model::LiveTurn>{} : it->second;
    });
  }
  std::optional<model::Device> device(const std::string& id) { return me.app->device(id); }
};

// The roster is queued first so that its id is already known when the same id comes back as an
// incoming blob. The payload opens and differs from what was queued, so the surviving chat shows
// that the id alone decided.
TEST_F(ApplyTest, ABlobThisDeviceQueuedIsSkippedUnopened) {
  me.app->push_roster();
  std::string queued;
  // The outbox row's id is the one the blob is given below. With several roster rows the last one
  // wins.
  for (const auto& row : outbox_rows(me.home->path()))
    if (row.kind == "roster") queued = row.id;
  ASSERT_FALSE(queued.empty());
  model::RosterBlob empty_roster;  // would delete every chat if it were opened
  apply(blob_in(queued, "roster", account_bytes(account, "roster", empty_roster)));
  EXPECT_TRUE(me.app->chat(chat.id).has_value());
}

// The second blob carries a removal instead of the same upsert again, because a repeated upsert
// would leave the same state whether or not it was applied.
TEST_F(ApplyTest, AnIdSeenTwiceIsAppliedOnce) {
  const auto m = user_message("hello");
  apply(blob_in("blob-1", "chat", chat_blob(upsert_op(m))));
  apply(blob_in("blob-1", "chat", chat_blob(model::ChatBlob{model::ChatBlob::Remove{chat.id, m.id}})));
  EXPECT_TRUE(me.app->message(chat.id, m.id).has_value());
  EXPECT_EQ(applied().back(), "blob-1");
}

TEST_F(ApplyTest, OnlyTheNewest2000IdsAreRemembered) {
  // The loop sends 2001 ids, k0 to k2000, one more than is kept, so exactly k0 falls out and k1
  // becomes the front. The kind "key" is only remembered and never opened, so its bytes can be
  // plain text.
  for (int i = 0; i <= 2000; ++i) apply(blob_in("k" + std::to_string(i), "key", "sealed account key"));
  const auto ids = applied();
  ASSERT_EQ(ids.size(), 2000u);
  EXPECT_EQ(ids.front(), "k1");
  EXPECT_EQ(ids.back(), "k2000");
  // The id that fell out is applied again when it comes back.
  const auto m = user_message("back again");
  // Remembering k0 again pushes out k1, so the list now runs from k2 to k2000 and ends with k0. k5
  // is therefore still listed for the next step.
  apply(blob_in("k0", "chat", chat_blob(upsert_op(m))));
  EXPECT_TRUE(me.app->message(chat.id, m.id).has_value());
  // One still listed moves to the end when this Device queues it.
  me.app->with_state([](app::State& s) { app::remember_applied(s, "k5"); });
  // The size stays at 2000 because k5 is moved, not added a second time; a duplicate would use up
  // a place and push out another id early.
  EXPECT_EQ(applied().back(), "k5");
  EXPECT_EQ(applied().size(), 2000u);
}

// Three ways to fail: the first four cases use the right account but the label of another kind,
// the next five are sealed to a different Device's key, and the last opens with this Device's key
// but holds a cancellation where a job result is expected.
TEST_F(ApplyTest, EnvelopesThatDoNotOpenAreWarnedAndDropped) {
  const model::RosterBlob roster;
  const model::JobCancel cancel{"job-1"};
  const auto someone_else = tavrin::keys::Machine::generate().box_pubkey();
  struct Case {
    std::string kind;
    std::string bytes;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"roster", account_bytes(account, "chat", roster), "roster blob"},
      {"chat", account_bytes(account, "roster", upsert_op(user_message("x"))), "chat blob"},
      {"machine", account_bytes(account, "roster", machine_of(peer_record)), "machine blob"},
      {"credentials", account_bytes(account, "chat", tavrin::credentials::Credentials{}), "credentials blob"},
      {"job", sealed_bytes(someone_else, model::Job{}), "job envelope"},
      {"job_cancel", sealed_bytes(someone_else, cancel), "job cancellation envelope"},
      {"job_result", sealed_bytes(someone_else, model::JobResult{}), "job result envelope"},
      {"request", sealed_bytes(someone_else, model::Request{}), "request envelope"},
      {"response", sealed_bytes(someone_else, model::Response{}), "response envelope"},
      // Sealed to this Device but not the record of its kind.
      {"job_result", sealed_bytes(me.box, cancel), "job result envelope"},
  };
  // One subscription spans all the cases, so the single drain after the loop shows that none of
  // them sent an event.
  auto rx = me.app->subscribe();
  for (const auto& c : cases) {
    const auto before = me.app->state_copy();
    const std::string id = "blob-" + model::uuid_v4();
    const std::string logs = logged([&] { apply(blob_in(id, c.kind, c.bytes)); });
    EXPECT_NE(logs.find("WARN"), std::string::npos) << c.kind << ": " << logs;
    EXPECT_NE(logs.find(c.warning), std::string::npos) << c.kind << ": " << logs;
    auto after = me.app->state_copy();
    // The id is remembered even though the blob did not open, so the same blob is skipped if it
    // comes again instead of warning each time.
    EXPECT_EQ(after.applied_blobs.back(), id);
    after.applied_blobs = before.applied_blobs;
    EXPECT_EQ(after.chats, before.chats) << c.kind;
    EXPECT_EQ(after.devices, before.devices) << c.kind;
  }
  EXPECT_TRUE(drain(rx).empty());
  // Directed kinds such as job_result are deleted from the relay once handled; one that cannot be
  // opened sends no delete request.
  EXPECT_TRUE(relay.requests("DELETE", "/v1/blobs").empty());
}

TEST_F(ApplyTest, OtherKindsAreOnlyRemembered) {
  auto rx = me.app->subscribe();
  // "Roster" with a capital checks that kinds are matched by exact case. The payload is a valid
  // empty roster under the right label, so treating it as "roster" would delete the chat checked
  // after the loop.
  for (const std::string kind : {"key", "file", "Roster", "telepathy"}) {
    const std::string logs =
        logged([&] { apply(blob_in("blob-" + kind, kind, account_bytes(account, "roster", model::RosterBlob{}))); });
    EXPECT_EQ(logs.find("WARN"), std::string::npos) << logs;
    EXPECT_EQ(applied().back(), "blob-" + kind);
  }
  EXPECT_TRUE(me.app->chat(chat.id).has_value());
  EXPECT_TRUE(drain(rx).empty());
}

// The blob differs from the local state in both parts, a new name and one live turn, so each would
// show if it were taken over. This Device stays the only source of its own record.
TEST_F(ApplyTest, ThisDevicesOwnMachineBlobChangesNothing) {
  auto mine = this_device(*me.app);
  mine.name = "renamed elsewhere";
  apply(blob_in("blob-m", "machine", account_bytes(account, "machine", machine_of(mine, {turn("job-1")}))));
  EXPECT_EQ(this_device(*me.app).name, "zulu");
  EXPECT_TRUE(turns_of(me.id).empty());
}

TEST_F(ApplyTest, ASeenDeviceUnchangedButForItsTimeKeepsItsRecordAndTakesItsTurns) {
  auto same = peer_record;
  // Only the time differs, which does not count as a change: the stored record keeps its old
  // updated_at, while the turns sent with it are still stored.
  same.updated_at = 999;
  auto rx = me.app->subscribe();
  apply(blob_in("blob-m", "machine", account_bytes(account, "machine", machine_of(same, {turn("job-1")}))));
  EXPECT_EQ(device(peer_record.id)->updated_at, peer_record.updated_at);
  EXPECT_EQ(turns_of(peer_record.id).size(), 1u);
  const auto seen = names(drain(rx));
  // Only "roster.changed" is ruled out here; other events may come, since the Device's turns did
  // change.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "roster.changed"), 0) << testing::PrintToString(seen);
  EXPECT_FALSE(me.app->presence_due().load());
}

TEST_F(ApplyTest, ASeenDeviceThatChangedIsSavedAndAnnounced) {
  auto renamed = peer_record;
  renamed.name = "peer laptop";
  auto rx = me.app->subscribe();
  apply(blob_in("blob-m", "machine", account_bytes(account, "machine", machine_of(renamed))));
  EXPECT_EQ(device(peer_record.id)->name, "peer laptop");
  // The whole list is compared, so a rename must give exactly one event and nothing else.
  EXPECT_EQ(names(drain(rx)), std::vector<std::string>{"roster.changed"});
  // Reading the state back from the store shows that the new name was saved and not just changed
  // in memory.
  const auto reloaded = me.app->store().load_state();
  EXPECT_TRUE(std::any_of(reloaded.devices.begin(), reloaded.devices.end(),
                          [](const model::Device& d) { return d.name == "peer laptop"; }));
}

TEST_F(ApplyTest, AnUnseenDeviceJoinsSilentlyAndAsksForPresence) {
  // A freshly generated key gives an id that no stored Device has, which is what makes this one
  // unseen.
  const auto stranger = tavrin::keys::Machine::generate();
  auto rx = me.app->subscribe();
  apply(blob_in("blob-m", "machine",
                account_bytes(account, "machine", machine_of(device_record(stranger.pubkey(), "new", "box")))));
  EXPECT_TRUE(device(stranger.pubkey()).has_value());
  EXPECT_TRUE(me.app->presence_due().load());
  EXPECT_TRUE(drain(rx).empty());
}

TEST_F(ApplyTest, AJobResultReachesItsJobAndItsBlobIsDeleted) {
  // The wait is registered before the blob is applied, so the result finds someone waiting for
  // "job-1".
  auto waiting = tavrin::runtime::expect_result(*me.app, "job-1");
  const std::string id =
      put("job_result", sealed_bytes(me.box, model::JobResult{"job-1", chat.id, "bot-x", "sent"}), me.id);
  // The blob is put on the relay and applied as the relay lists it, so there is a real blob for
  // the delete to remove.
  apply(listed(relay, account, id));
  // try_get does not wait: the outcome must have been delivered by the time apply returns.
  EXPECT_EQ(waiting.try_get(), std::optional<std::string>("sent"));
  EXPECT_TRUE(deleted(id));
}

TEST_F(ApplyTest, ACancelForNoRunningJobIsStillDeleted) {
  // No job has the id "job-none", so there is nothing to cancel. The blob is still used up, or it
  // would stay on the relay.
  const std::string id = put("job_cancel", sealed_bytes(me.box, model::JobCancel{"job-none"}), me.id);
  apply(listed(relay, account, id));
  EXPECT_TRUE(deleted(id));
}

TEST_F(ApplyTest, CredentialsMerge) {
  tavrin::credentials::Credentials theirs;
  theirs.anthropic = tavrin::credentials::ApiKeyCredential{"sk-theirs", std::nullopt, 5};
  theirs.changed_at["anthropic"] = 5;
  apply(blob_in("blob-c", "credentials", account_bytes(account, "credentials", theirs)));
  std::optional<std::string> key;
  // The credentials are only lent to the callback, so the key is copied out; it stays empty if no
  // Anthropic credential was merged.
  me.app->read_credentials([&](const tavrin::credentials::Credentials& c) {
    if (c.anthropic) key = c.anthropic->api_key;
  });
  EXPECT_EQ(key, std::optional<std::string>("sk-theirs"));
}

// ---- jobs from other Devices ----

struct JobApplyTest : ApplyTest {
  // Both bots are made by member initialisers, which run after the base fixture is built, so the
  // app, the chat and the peer already exist.
  model::Bot here = new_bot(*me.app, "Ada");
  model::Bot elsewhere = [this] {
    model::Bot b;
    b.name = "Bea";
    // The peer's key as runner is what makes this bot one that runs elsewhere, although its record
    // is stored on this Device.
    b.runner_id = peer.pubkey();
    b.provider = "anthropic";
    return me.app->create_bot_with_dm(b)->first;
  }();

  // Each call makes a new job id, so two calls never look like a repeat. Tests of repeated jobs
  // keep the returned job and put it twice.
  model::Job job_for(const model::Bot& bot, const std::string& requested_by) {
    model::Job job;
    job.id = "job-" + model::uuid_v4();
    job.chat_id = chat.id;
    job.bot_id = bot.id;
    job.kind = "turn";
    job.requested_by = requested_by;
    return job;
  }
  // Putting the same job twice gives two blobs with different ids, which gets past the check on
  // blob ids and leaves only the one on job ids.
  std::string put_job(const model::Job& job) { return put("job", sealed_bytes(me.box, job), me.id); }
  // The job results queued for the peer, opened as the peer would.
  std::vector<model::JobResult> results() {
    // Nothing is cleared between calls, so this holds every result queued since the test began;
    // tests compare counts or look at the last one.
    std::vector<model::JobResult> out;
    for (const auto& row : directed_rows(me.home->path(), "job_result")) {
      auto r = tavrin::crypto::unseal_json<model::JobResult>(peer.box_secret(), tavrin::crypto::as_text(row.sealed));
      EXPECT_TRUE(r.ok());
      if (r) out.push_back(*r);
    }
    return out;
  }
};

TEST_F(JobApplyTest, AJobForABotThatRunsElsewhereIsRefused) {
  struct Case {
    std::string requested_by;
    bool result_queued;
  };
  for (const Case& c : {Case{peer.pubkey(), true}, Case{"a Device nobody knows", false}}) {
    // Results add up over the loop: the peer's job takes the count from 0 to 1, and the unknown
    // requester's job must leave it at 1, as there is no known Device to send a result to.
    const auto before = results().size();
    auto rx = me.app->subscribe();
    const auto job = job_for(elsewhere, c.requested_by);
    const std::string id = put_job(job);
    const std::string logs = logged([&] { apply(listed(relay, account, id)); });
    EXPECT_NE(logs.find("refusing a job for a bot this Device does not run"), std::string::npos) << logs;
    EXPECT_TRUE(deleted(id));
    const auto seen = names(drain(rx));
    // The refusal has to come before the job starts, not end a job that was already announced.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "job.started"), 0);
    const auto now = results();
    ASSERT_EQ(now.size(), before + (c.result_queued ? 1 : 0));
    if (c.result_queued) {
      EXPECT_EQ(now.back().job_id, job.id);
      EXPECT_EQ(now.back().outcome, "error");
    }
  }
}

TEST_F(JobApplyTest, AJobForAnUnknownBotIsRefused) {
  model::Bot ghost;
  // This bot is never added to the app, so the lookup finds no record at all, unlike the bot above
  // that is known but run by the peer. The requester still gets an "error" result.
  ghost.id = "bot-ghost";
  const std::string id = put_job(job_for(ghost, peer.pubkey()));
  apply(listed(relay, account, id));
  EXPECT_TRUE(deleted(id));
  ASSERT_EQ(results().size(), 1u);
  EXPECT_EQ(results()[0].outcome, "error");
}

// The refused job counts as taken in, so a second blob carrying it is dropped by its job id, yet
// still deleted from the relay.
TEST_F(JobApplyTest, AJobIdTakenInBeforeIsDroppedUnderANewBlobId) {
  const auto job = job_for(elsewhere, peer.pubkey());
  const std::string first = put_job(job);
  apply(listed(relay, account, first));
  EXPECT_TRUE(deleted(first));
  ASSERT_EQ(results().size(), 1u);

  const std::string again = put_job(job);
  const std::string logs = logged([&] { apply(listed(relay, account, again)); });
  EXPECT_NE(logs.find("dropping a job taken in before"), std::string::npos) << logs;
  EXPECT_TRUE(deleted(again));
  EXPECT_EQ(results().size(), 1u);  // no second result
}

TEST_F(JobApplyTest, AJobForABotHereRunsReportsAndIsDeletedOnce) {
  EnvGuard env;
  TestHttpServer provider;
  env.set("TAVRIN_ANTHROPIC_BASE_URL", provider.url(""));
  ASSERT_TRUE(me.app
                  ->update_credentials("anthropic",
                                       [](tavrin::credentials::Credentials& c) {
                                         c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
                                       })
                  .ok());
  // Just one reply is queued, matching the single provider request that is expected even after the
  // job arrives twice.
  provider.enqueue(anthropic_reply("On it."));
  auto trigger = user_message("@Ada please");
  // The trigger message is stored first because the job names it only by its id.
  me.app->upsert_message(trigger, false);
  auto job = job_for(here, peer.pubkey());
  job.trigger_message_id = trigger.id;

  // Subscribed before the job is applied, so its finishing event cannot be missed by the wait
  // below.
  auto rx = me.app->subscribe();
  const std::string id = put_job(job);
  apply(listed(relay, account, id));
  run(finished(rx, {job.id}));
  EXPECT_TRUE(deleted(id));
  // The result is polled for, so the test does not depend on its being queued before the finishing
  // event is seen.
  EXPECT_TRUE(eventually([&] { return results().size() == 1; }));
  EXPECT_EQ(results()[0].outcome, "sent");
  EXPECT_EQ(provider.requests().size(), 1u);

  // The same job under a new blob id does not run again.
  const std::string again = put_job(job);
  apply(listed(relay, account, again));
  EXPECT_TRUE(deleted(again));
  EXPECT_EQ(provider.requests().size(), 1u);
  EXPECT_EQ(results().size(), 1u);
}

}  // namespace
}  // namespace tavrin_test
