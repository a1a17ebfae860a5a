// Fetching attachments from the fake relay: the download, its errors in
// order, a cut download that leaves nothing, cancellation, the upload queue
// of `push_attachment`, and the local API's "files.path".
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/files/attachments.hpp"
#include "cli/relay_io/fetch.hpp"
#include "cli/relay_io/registration.hpp"
#include "cli/sync/session.hpp"
#include "support/fake_clock.hpp"
#include "support/spawned.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace {

namespace model = tavrin::model;
namespace app = tavrin::app;
namespace fs = std::filesystem;
namespace files = tavrin::files;
using tavrin_platform::Json;
using tavrin_test::Account;
using tavrin_test::FakeRelay;
using tavrin_test::make_device;
using tavrin_test::run;

// Builds the description only; no bytes are stored here or on the relay. The name matters where a
// test looks for it in an error message or in the log.
model::Attachment attachment(const std::string& id, const std::string& name = "report.pdf") {
  return model::Attachment{id, name, "application/pdf", 5, {}, {}};
}

// Makes what the relay would hold for a file: the plain text encrypted with the account key under
// the label "file", the same label the tests decrypt with. It uses EXPECT because gtest's ASSERT
// macros do not work in a function that returns a value.
std::string sealed(const Account& account, const std::string& plain) {
  auto ct = tavrin::crypto::encrypt(account.dek, "file", plain);
  EXPECT_TRUE(ct.ok());
  return std::string(ct->begin(), ct->end());
}

// One relay, one account and one Device per test. The Device is built from the other two, so it
// must stay declared after them. Tests reach the code either directly through fetch or, as a local
// API client would, through call.
struct Fetch : ::testing::Test {
  FakeRelay relay;
  Account account;
  tavrin_test::DeviceHome device = make_device(relay, account);
  fs::path home() const { return device.app->config().home; }
  tavrin_platform::Result<fs::path> fetch(const model::Attachment& a, tavrin_platform::CancellationToken c = {}) {
    return tavrin_test::run_boxed(files::ensure_local(device.app, a, c));
  }
  // Folds a failed call into an object with an "error" key, so tests can compare one Json value
  // whether the call worked or not.
  Json call(const std::string& method, Json params) {
    auto outcome = tavrin_test::run_boxed(tavrin::api::dispatch(device.app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }
};

TEST_F(Fetch, DownloadsOpensAndWritesTheFile) {
  relay.put_file(account.identity.pubkey(), "att-0123abcd", sealed(account, "hello"));
  auto path = fetch(attachment("att-0123abcd"));
  ASSERT_TRUE(path.ok()) << path.message();
  EXPECT_EQ(*path, home() / "files" / "att-0123abcd");
  // The file on disk holds the decrypted text, not the envelope the relay served.
  EXPECT_EQ(tavrin::config::read_file(*path), "hello");
  // Now local: a second fetch asks the relay nothing.
  relay.clear_requests();
  EXPECT_TRUE(fetch(attachment("att-0123abcd")).ok());
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Fetch, RelayErrorsLeaveNoFile) {
  struct Case {
    const char* what;
    // Runs right before its own fetch, because a forced answer is used up by the next request.
    std::function<void()> arrange;
    // Left empty where the wording is not fixed; then only the failure and the missing file are
    // checked.
    std::string error;
  };
  const std::string id = "att-0000aaaa0000";
  // The order matters: the last case stores a file under the shared id and it stays there, so
  // "gone from the relay", which arranges nothing, has to run before it.
  const Case cases[] = {
      {"gone from the relay", [] {}, "the relay no longer has report.pdf"},
      {"content type",
       [&] { relay.fail_next(200, 1, std::string("plain"), "text/plain"); },
       "Relay returned an invalid attachment content type"},
      {"size limit",
       [&] {
         // The declared length is 41 bytes over 100 MiB (104857600). No body follows the header,
         // so the refusal must come from the declared length and not from counting received bytes.
         relay.raw_next("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 104857641\r\n\r\n");
       },
       "Relay attachment exceeds the file size limit"},
      {"does not open", [&] { relay.put_file(account.identity.pubkey(), id, std::string(64, 'x')); }, ""},
  };
  // Signed in once, so each case's first request is the download.
  run(tavrin::sync::token_or_register(*device.app, relay.url()));
  for (const auto& c : cases) {
    c.arrange();
    auto got = fetch(attachment(id));
    ASSERT_FALSE(got.ok()) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(got.message(), c.error) << c.what;
    }
    EXPECT_FALSE(files::is_local(home(), id)) << c.what;
    // is_local asks only about this id; an empty or absent folder also rules out a partial file
    // left under another name.
    EXPECT_FALSE(fs::exists(home() / "files") && !fs::is_empty(home() / "files")) << c.what;
  }
}

TEST_F(Fetch, ACutDownloadLeavesNothing) {
  // Signs in first, so that the raw answer below goes to the download and not to the sign-in.
  run(tavrin::sync::token_or_register(*device.app, relay.url()));
  // Promises 100000 bytes and delivers 5000, so the body ends early.
  relay.raw_next(
      "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 100000\r\n\r\n" +
      std::string(5000, 'x'));
  auto got = fetch(attachment("att-cut"));
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(files::is_local(home(), "att-cut"));
  EXPECT_FALSE(fs::exists(home() / "files") && !fs::is_empty(home() / "files"));
}

TEST_F(Fetch, SetupErrorsInOrder) {
  // Without a relay URL even a Device without keys says "no relay".
  ASSERT_TRUE(device.app->set_relay_url(std::nullopt).ok());
  // The keys are removed both on disk and in memory, so neither copy can satisfy the check.
  fs::remove(home() / "machine.json");
  device.app->set_machine(std::nullopt);
  auto got = fetch(attachment("att-1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "no relay configured");
  // Only the URL comes back; with the keys still gone, the fetch now gets as far as the next
  // check.
  ASSERT_TRUE(device.app->set_relay_url(relay.url()).ok());
  got = fetch(attachment("att-1"));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "not paired");
}

TEST_F(Fetch, AnIdOutsideTheRuleIsNeverRequested) {
  // An id becomes both a file name under "files" and a segment of the request path. These break
  // the rule by climbing out of the folder, by a slash, by capitals and by percent signs, where
  // %2e%2e is an encoded "..".
  for (const std::string id : {"../machine.json", "att-a/b", "ATT-1", "att-%2e%2e"}) {
    auto got = fetch(attachment(id));
    EXPECT_FALSE(got.ok()) << id;
  }
  // Nothing at all was sent, not even a sign-in, so the id is checked before the relay is
  // contacted.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Fetch, CancellingEndsADownloadMidwayAtOnce) {
  // A relay that signs in, then sends the first bytes of a large file and
  // nothing more.
  tavrin_test::TestHttpServer slow;
  // The scripted answers are used in order: the nonce, the token, then the download.
  slow.enqueue(tavrin_test::ScriptedResponse::json(200, R"({"nonce":"n-1"})"));
  slow.enqueue(tavrin_test::ScriptedResponse::json(200, R"({"token":"tok","expires_at":4000000000})"));
  auto partial = tavrin_test::ScriptedResponse::text(200, std::string(1000, 'x'), "application/octet-stream");
  // Only 1000 of the 50000000 declared bytes arrive and then the server stalls, so the transfer
  // neither finishes nor breaks off by itself.
  partial.declared_length = 50000000;
  partial.stall_after_body = true;
  slow.enqueue(partial);
  ASSERT_TRUE(device.app->set_relay_url(slow.base_url()).ok());
  tavrin_platform::CancellationToken cancel;
  std::thread canceller([&] {
    // The third request is the download. Waiting for it keeps the cancel from landing during the
    // sign-in, which would test something else.
    EXPECT_TRUE(slow.wait_for_requests(3, std::chrono::seconds(30)));
    cancel.cancel();
  });
  auto got = tavrin_test::run_boxed(files::ensure_local(device.app, attachment("att-slow"), cancel), std::chrono::seconds(60));
  // Joined before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.message(), "Operation aborted");
  EXPECT_EQ(slow.requests().back().path, "/v1/files/att-slow");
  EXPECT_FALSE(files::is_local(home(), "att-slow"));
  EXPECT_FALSE(fs::exists(home() / "files") && !fs::is_empty(home() / "files"));
}

TEST_F(Fetch, PrefetchGoesOnAfterAFailure) {
  // Only the second attachment exists on the relay, so the failure comes first and the success
  // shows that the list was carried on.
  relay.put_file(account.identity.pubkey(), "att-2", sealed(account, "two"));
  std::vector<model::Attachment> list = {attachment("att-1", "first.pdf"), attachment("att-2", "second.pdf")};
  const std::string log = tavrin_test::logged([&] { run(files::prefetch(device.app, list, {})); });
  // A failed prefetch shows up only in the log, which therefore has to name the attachment.
  EXPECT_NE(log.find("fetching an attachment"), std::string::npos) << log;
  EXPECT_NE(log.find("first.pdf"), std::string::npos) << log;
  EXPECT_FALSE(files::is_local(home(), "att-1"));
  EXPECT_TRUE(files::is_local(home(), "att-2"));
}

TEST_F(Fetch, PushBlobQueuesTheEncryptedFileInTheChatGroup) {
  ASSERT_TRUE(files::write_local(home(), "att-up", "payload").ok());
  ASSERT_TRUE(device.app->push_attachment(std::string("chat-1"), attachment("att-up")).ok());
  auto rows = tavrin_test::outbox_rows(home());
  ASSERT_FALSE(rows.empty());
  // The new row is the last one; the outbox may already hold others.
  const auto& row = rows.back();
  EXPECT_EQ(row.kind, "file");
  EXPECT_EQ(row.id, "att-up");
  // The row carries the group's relay name, not the plain chat id.
  EXPECT_EQ(row.group, model::relay_name("chat-1"));
  auto plain = tavrin::crypto::decrypt(account.dek, "file", tavrin::crypto::as_text(row.ciphertext));
  ASSERT_TRUE(plain.ok()) << plain.message();
  EXPECT_EQ(std::string(plain->begin(), plain->end()), "payload");

  // Missing file: an error; a Device without an account key: nothing.
  EXPECT_FALSE(device.app->push_attachment(std::nullopt, attachment("att-none")).ok());
}

// A file of several megabytes is queued and sent through the outbox's
// large-item path: the relay stores the envelope of exactly its bytes, and
// the item leaves the queue once the relay took it.
TEST_F(Fetch, ALargeFileGoesUpThroughTheOutboxByteForByte) {
  // 3145733 bytes, an odd number, so cutting the file into pieces of any even size leaves a short
  // last piece that must not be lost.
  std::string content(3 * 1048576 + 5, '\0');
  // The first term repeats every 256 bytes and the second changes every 512, so neighbouring
  // 512-byte blocks differ: byte 0 is 0 while byte 512 is 1. A block sent twice or skipped would
  // then show in the comparison.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7) ^ (i >> 9));
  ASSERT_TRUE(files::write_local(home(), "att-big", content).ok());
  ASSERT_TRUE(device.app->push_attachment(std::string("chat-1"), attachment("att-big")).ok());
  auto clock = std::make_shared<tavrin_test::FakeClock>();
  run(tavrin::sync::drain_outbox(*device.app, relay.url(), relay.issue_token(device.id), *clock));
  EXPECT_TRUE(tavrin_test::outbox_rows(home()).empty());
  auto stored = relay.file(account.identity.pubkey(), "att-big");
  ASSERT_TRUE(stored);
  // Encryption adds a fixed number of bytes, so the stored size can be checked exactly before
  // anything is decrypted.
  EXPECT_EQ(stored->size(), content.size() + tavrin::crypto::kEnvelopeOverhead);
  auto plain = tavrin::crypto::decrypt(account.dek, "file", *stored);
  ASSERT_TRUE(plain.ok()) << plain.message();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of content.
  EXPECT_TRUE(tavrin::crypto::as_text(*plain) == content);
  const auto puts = relay.requests("PUT", "/v1/files/att-big");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0].query.at("group"), model::relay_name("chat-1"));
}

TEST_F(Fetch, FilesPathAnswersFromALocalFileWithoutARelay) {
  ASSERT_TRUE(files::write_local(home(), "att-here", "x").ok());
  ASSERT_TRUE(device.app->set_relay_url(std::nullopt).ok());
  const Json a = tavrin_platform::record::to_value(attachment("att-here"));
  // The local file is looked for before the relay URL, so a missing relay matters only for an
  // attachment that is not here yet.
  EXPECT_EQ(call("files.path", {{"attachment", a}}), (Json{{"path", (home() / "files" / "att-here").string()}}));
  EXPECT_EQ(call("files.path", {{"attachment", tavrin_platform::record::to_value(attachment("att-gone"))}}),
            (Json{{"error", "no relay configured"}}));
  EXPECT_TRUE(call("files.path", Json::object()).contains("error"));
}

TEST_F(Fetch, FilesPathDownloadsOnceAndKeepsTheFile) {
  relay.put_file(account.identity.pubkey(), "att-far", sealed(account, "far"));
  const Json a = tavrin_platform::record::to_value(attachment("att-far"));
  const Json want = {{"path", (home() / "files" / "att-far").string()}};
  EXPECT_EQ(call("files.path", {{"attachment", a}}), want);
  relay.clear_requests();
  EXPECT_EQ(call("files.path", {{"attachment", a}}), want);
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(Fetch, PushRegisterChecksInOrderAndSendsTheBody) {
  // Parameters first, "platform" before "token".
  EXPECT_EQ(call("push.register", Json::object()), (Json{{"error", "missing platform"}}));
  EXPECT_EQ(call("push.register", {{"platform", "ios"}}), (Json{{"error", "missing token"}}));

  // Success is a null result; what was sent has to be read from the relay's record.
  EXPECT_EQ(call("push.register", {{"platform", "ios"}, {"token", "tok-1"}, {"environment", "sandbox"}}), Json(nullptr));
  auto put = relay.requests("PUT", "/v1/push/token");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(Json::parse(put[0].body), (Json{{"environment", "sandbox"}, {"platform", "ios"}, {"token", "tok-1"}}));
  auto stored = relay.push_token(device.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->token, "tok-1");

  // An environment that is not a string does not fail the call: the token is still registered,
  // with no value for the environment.
  EXPECT_EQ(call("push.register", {{"platform", "ios"}, {"token", "tok-2"}, {"environment", 5}}), Json(nullptr));
  EXPECT_EQ(Json::parse(relay.requests("PUT", "/v1/push/token").back().body)["environment"], Json(nullptr));

  EXPECT_EQ(call("push.unregister", Json::object()), Json(nullptr));
  EXPECT_EQ(relay.requests("DELETE", "/v1/push/token").size(), 1u);
  EXPECT_FALSE(relay.push_token(device.id));

  // A refusal is the relay's message.
  relay.fail_next(500, 1, std::string(R"({"error":"push is down"})"));
  auto refused = call("push.unregister", Json::object());
  EXPECT_TRUE(refused.contains("error")) << refused.dump();
}

TEST_F(Fetch, PushRegisterNeedsARelayThenKeys) {
  fs::remove(home() / "machine.json");
  device.app->set_machine(std::nullopt);
  const Json params = {{"platform", "ios"}, {"token", "t"}};
  // The relay URL is still set here, so the missing keys are what is reported. These messages
  // start with a capital, unlike the "not paired" of a fetch, and are compared exactly.
  EXPECT_EQ(call("push.register", params), (Json{{"error", "Not paired"}}));
  EXPECT_EQ(call("push.unregister", Json::object()), (Json{{"error", "Not paired"}}));
  ASSERT_TRUE(device.app->set_relay_url(std::nullopt).ok());
  // Now both are missing and the relay is reported, which shows that it is checked first.
  EXPECT_EQ(call("push.register", params), (Json{{"error", "No relay configured"}}));
  EXPECT_EQ(call("push.unregister", Json::object()), (Json{{"error", "No relay configured"}}));
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
