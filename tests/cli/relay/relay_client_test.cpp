// The relay client against the fake relay on loopback.
#include "cli/relay/relay.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <limits>

#include <boost/asio/ip/tcp.hpp>

#include "platform/cancel.hpp"
#include "support/async.hpp"
#include "support/fake_relay.hpp"
#include "support/temp_dir.hpp"
#include "platform/version.hpp"

namespace {

using tavrin::keys::Identity;
using tavrin::keys::Machine;
using tavrin::relay::RelayClient;
using tavrin::relay::RelayError;
using tavrin_platform::Json;
using tavrin_platform::Task;
using tavrin_test::FakeRelay;
using tavrin_test::run;

// Takes the callable, not a ready task, and holds it in f until run has returned. A coroutine
// lambda keeps its captures in the closure object rather than in its own frame, so the closure has
// to outlive the task.
template <class F>
auto run_fn(F f) {
  return run(f());
}

// The error a task fails with. Exceptions are caught inside the task: the
// test runner's time-out race does not pass them on.
template <class F>
RelayError error_of(F f, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  // The lambda is called on the spot and its temporary closure lives to the end of this full
  // expression. That covers the whole of run, so the references to f stay valid while the task is
  // suspended.
  auto caught = run(
      [&]() -> Task<std::optional<RelayError>> {
        try {
          co_await f();
        } catch (const RelayError& e) {
          // The error leaves the task as an ordinary value, so its message and status are still
          // there once the coroutine is gone.
          co_return e;
        }
        // Reached when f finishes without throwing. Exceptions of other types are not turned into
        // a result here.
        co_return std::nullopt;
      }(),
      limit);
  // A missing error marks the test as failed but does not end it. The caller still gets a
  // RelayError with the text "none", so its later checks on message and status run without
  // touching an empty optional.
  if (!caught) {
    ADD_FAILURE() << "no RelayError";
    return RelayError("none");
  }
  return *caught;
}

// Checks a detached Ed25519 signature over the raw bytes of message; the key and the signature
// arrive as base64. Input that does not decode, or has the wrong length, gives false.
bool verify(const std::string& pub_b64, const std::string& sig_b64, const std::string& message) {
  auto pk = tavrin::keys::unb64(pub_b64);
  auto sig = tavrin::keys::unb64(sig_b64);
  // The size checks must come before the libsodium call, which takes bare pointers and reads 32
  // key bytes and 64 signature bytes whatever the vectors hold.
  return pk && sig && pk->size() == 32 && sig->size() == 64 &&
         crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), pk->data()) == 0;
}

// Copies by range, so zero bytes inside the data survive.
std::string as_text(const tavrin::keys::Bytes& b) { return std::string(b.begin(), b.end()); }

// A clock the test sets by hand. Every function made by fn() shares the one counter, so a store
// through t is seen at once by a client built earlier.
struct Clock {
  std::shared_ptr<std::atomic<std::int64_t>> t = std::make_shared<std::atomic<std::int64_t>>(0);
  std::function<std::int64_t()> fn() const {
    // Copying the pointer to a local makes the lambda own a share of the counter instead of
    // capturing this; the function stays valid even if the Clock is gone.
    auto p = t;
    return [p] { return p->load(); };
  }
};

// Gives each test its own relay, keys, clock and client. Members are destroyed in reverse order,
// so the client goes away while the relay it talks to still exists.
class RelayClientTest : public ::testing::Test {
 protected:
  FakeRelay relay;
  Identity identity = Identity::from_master(tavrin::keys::random_key());
  Machine machine = Machine::generate();
  Clock clock;
  std::unique_ptr<RelayClient> client;
  std::string url;

  void SetUp() override {
    // The clock starts at the relay's current time and then stands still until a test moves it.
    // Tests can therefore compare timestamps and expiry times for exact equality.
    clock.t->store(relay.now());
    client = std::make_unique<RelayClient>(RelayClient::Options{"", clock.fn()});
    url = relay.url();
  }

  // Enrols the fixture's machine under its identity. Signing in depends on this: the relay answers
  // 404 for a machine it does not know.
  void register_self() {
    run_fn([&]() -> Task<void> {
      co_await client->register_machine(url, identity, machine.pubkey(), machine.box_pubkey());
    });
  }
  // Registers, then asks for a token. The token also stays cached in the client, so a later
  // token() call returns the same string without another sign-in.
  std::string sign_in() {
    register_self();
    return run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); });
  }
};

TEST_F(RelayClientTest, RegisterSendsTheSignedCompactPayload) {
  register_self();
  EXPECT_EQ(relay.identity_of(machine.pubkey()), identity.pubkey());
  auto reqs = relay.requests("POST", "/v1/identities");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["tavrin-protocol"], "1");
  // rfind with start position 0 can match at the front alone, which makes it a prefix test. The
  // part after the parenthesis is left open.
  EXPECT_EQ(reqs[0].headers["user-agent"].rfind("tavrin/" TAVRIN_VERSION " (", 0), 0u);
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u);
  Json body = tavrin_platform::parse_json(reqs[0].body);
  EXPECT_EQ(reqs[0].body.find("{\"payload\":"), 0u);
  // The payload travels as base64 text, but the signature covers the decoded bytes. The decoded
  // string is therefore what both the exact comparison and verify below use.
  std::string payload = as_text(*tavrin::keys::unb64(body["payload"].get<std::string>()));
  // The signed JSON is compared as text, which pins its key order, the absence of spaces and ts as
  // a bare number taken from the injected clock. Any change in layout changes the bytes that were
  // signed.
  EXPECT_EQ(payload, "{\"content_pubkey\":\"" + identity.box_pubkey() + "\",\"identity_pubkey\":\"" +
                         identity.pubkey() + "\",\"machine\":{\"box_pubkey\":\"" + machine.box_pubkey() +
                         "\",\"machine_pubkey\":\"" + machine.pubkey() + "\"},\"ts\":" +
                         std::to_string(clock.t->load()) + "}");
  EXPECT_TRUE(verify(identity.pubkey(), body["signature"].get<std::string>(), payload));
}

TEST_F(RelayClientTest, SignInSignsTheNonceTextAndCachesTheToken) {
  std::string token = sign_in();
  auto verifies = relay.requests("POST", "/v1/auth/verify");
  ASSERT_EQ(verifies.size(), 1u);
  EXPECT_EQ(verifies[0].body.find("{\"machine_pubkey\":"), 0u);
  Json body = tavrin_platform::parse_json(verifies[0].body);
  // The three fields are machine_pubkey, nonce and signature.
  EXPECT_EQ(body.size(), 3u);
  // The message is the nonce string exactly as it stands in the body. Decoding it before signing
  // would produce a signature that fails here.
  EXPECT_TRUE(verify(machine.pubkey(), body["signature"].get<std::string>(), body["nonce"].get<std::string>()));
  // The token works and is reused.
  run_fn([&]() -> Task<void> { co_await client->machines(url, token); });
  EXPECT_EQ(run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); }), token);
  // Still one verify request after two token() calls, so the second was answered from the cache.
  // Comparing the strings alone would not show that.
  EXPECT_EQ(relay.requests("POST", "/v1/auth/verify").size(), 1u);
  client->forget_token();
  EXPECT_NE(run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); }), token);
}

// A cached token is reused while at least 61 seconds remain and renewed at 60. With an expiry of
// t0 + 1000, the clock at t0 + 939 reuses it and t0 + 940 signs in again.
TEST_F(RelayClientTest, TokenRenewalAtTheExpiryBoundary) {
  register_self();
  const std::int64_t t0 = clock.t->load();
  struct Case {
    // Raw JSON text, not a string value: "soon" carries its own quotes to become a JSON string,
    // and nullopt stands for a reply without the field.
    std::optional<std::string> expires_at;  // as written by the relay
    std::int64_t reused_until;              // last clock value that reuses it
  };
  // Besides the plain integer, the rows hold a missing field, a fraction in exponent form, a
  // string and an integer too large for 64 bits. All four count as sign-in time plus 600 seconds,
  // so they are reused up to t0 + 539 and renewed at t0 + 540.
  std::vector<Case> cases = {
      {std::to_string(t0 + 1000), t0 + 1000 - 61},
      {std::nullopt, t0 + 600 - 61},
      {std::string("1.5e9"), t0 + 600 - 61},
      {std::string("\"soon\""), t0 + 600 - 61},
      {std::string("99999999999999999999"), t0 + 600 - 61},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expires_at.value_or("(missing)"));
    // The token of the previous case would otherwise be a candidate for reuse. The clock also has
    // to be back at t0 before the sign-in, because the 600-second fallback counts from that
    // moment.
    client->forget_token();
    clock.t->store(t0);
    relay.set_verify_expires_at(c.expires_at);
    std::string first = run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); });
    clock.t->store(c.reused_until);
    EXPECT_EQ(run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); }), first);
    clock.t->store(c.reused_until + 1);
    EXPECT_NE(run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); }), first);
  }
}

// Repeats the 60-second rule where the arithmetic could leave the 64-bit range. Adding 60 to a
// clock at the maximum, or taking 60 from an expiry at the minimum, would overflow and could turn
// an expired token into a valid one.
TEST_F(RelayClientTest, TokenExpiryNearTheLimitsOfTheRange) {
  register_self();
  const std::int64_t t0 = clock.t->load();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::string expires_at;
    std::int64_t later;  // the clock at the second ask
    bool reused;
  };
  // At the top, an expiry of kMax is reused at kMax - 61 and renewed at kMax - 60. At the bottom,
  // kMin + 61 read at kMin leaves 61 seconds and is reused, while kMin read at kMin leaves none.
  // kMin + 59 is a value from which 60 cannot be subtracted within the range.
  const Case cases[] = {
      {std::to_string(kMax), t0, true},
      {std::to_string(kMax), kMax - 61, true},
      {std::to_string(kMax), kMax - 60, false},
      {std::to_string(kMax), kMax, false},
      {std::to_string(kMin), t0, false},
      {std::to_string(kMin + 59), t0, false},
      {std::to_string(kMin), kMin, false},
      {std::to_string(kMin + 61), kMin, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_at + " at " + std::to_string(c.later));
    client->forget_token();
    clock.t->store(t0);
    relay.set_verify_expires_at(c.expires_at);
    std::string first = run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); });
    // Moving the clock between the two asks is the sole change, so whether the strings match tells
    // whether the cache was used.
    clock.t->store(c.later);
    std::string second = run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); });
    EXPECT_EQ(second == first, c.reused);
  }
}

// A repeated key is handled in two ways. In the blob and machine lists the record is dropped and
// the rest of the reply still counts; in a group page the whole call fails with the name of the
// field.
TEST_F(RelayClientTest, ListedRecordsWithAKeyGivenTwiceFail) {
  std::string token = sign_in();
  // The fields of a record without its id and without braces, so a case can add an id, or repeat a
  // field, around it.
  const std::string blob = R"("kind":"chat","seq":1,"ciphertext":"","created_at":1)";
  using Blobs = std::pair<std::vector<tavrin::relay::BlobIn>, std::int64_t>;
  struct ListCase {
    std::string reply;
    std::size_t count;
  };
  // The first row is the control that shows the fragment is accepted. The others repeat a required
  // field before or after it, or the optional recipient, where a last value of null does not
  // excuse the repetition.
  const ListCase blob_cases[] = {
      {R"({"blobs":[{"id":"a",)" + blob + "}],\"seq\":5}", 1},
      {R"({"blobs":[{"id":"a","id":"b",)" + blob + "}],\"seq\":5}", 0},
      {R"({"blobs":[{"id":"a",)" + blob + R"(,"seq":2}],"seq":5})", 0},
      {R"({"blobs":[{"id":"a",)" + blob + R"(,"recipient_machine_pubkey":"m","recipient_machine_pubkey":null}],"seq":5})",
       0},
  };
  for (const auto& c : blob_cases) {
    SCOPED_TRACE(c.reply);
    // Despite its name, fail_next queues any scripted reply: here one answer with status 200 and
    // the given body.
    relay.fail_next(200, 1, c.reply);
    auto list = run_fn([&]() -> Task<Blobs> { co_return co_await client->list_blobs(url, token, 0, "chat"); });
    EXPECT_EQ(list.first.size(), c.count);
    // The position comes from the outer object, so it is still reported when the sole record was
    // dropped.
    EXPECT_EQ(list.second, 5);
  }
  using Machines = std::pair<std::vector<tavrin::relay::MachineIn>, std::int64_t>;
  const std::string machine_in = R"("machine_pubkey":"m","box_pubkey":"b","last_seen":1,"created_at":2)";
  // The last row repeats online, a field that may be left out altogether; giving it twice still
  // drops the record.
  const ListCase machine_cases[] = {
      {R"({"machines":[{)" + machine_in + R"(}],"now":7})", 1},
      {R"({"machines":[{)" + machine_in + R"(,"last_seen":3}],"now":7})", 0},
      {R"({"machines":[{)" + machine_in + R"(,"online":true,"online":false}],"now":7})", 0},
  };
  for (const auto& c : machine_cases) {
    SCOPED_TRACE(c.reply);
    relay.fail_next(200, 1, c.reply);
    auto list = run_fn([&]() -> Task<Machines> { co_return co_await client->machines(url, token); });
    EXPECT_EQ(list.first.size(), c.count);
    EXPECT_EQ(list.second, 7);
  }
  struct PageCase {
    std::string reply;
    std::string error;
  };
  const PageCase page_cases[] = {
      {R"({"slots":[{"place":1,"place":2,"blobs":[]}]})", "group page: duplicate field `place`"},
      {R"({"slots":[{"place":1,"blobs":[{"id":"a",)" + blob + R"(,"created_at":2}]}]})",
       "group page: duplicate field `created_at`"},
  };
  for (const auto& c : page_cases) {
    SCOPED_TRACE(c.reply);
    relay.fail_next(200, 1, c.reply);
    auto e = error_of([&]() -> Task<void> { co_await client->group_page(url, token, "c", 2, std::nullopt); });
    EXPECT_EQ(e.message(), c.error);
    // No status, because the HTTP exchange succeeded with 200 and the error arose while reading
    // the body.
    EXPECT_EQ(e.status(), std::nullopt);
  }
}

TEST_F(RelayClientTest, SignInFailures) {
  // Unknown machine: the relay's 404.
  auto e = error_of([&]() -> Task<void> { co_await client->authenticate(url, machine); });
  EXPECT_EQ(e.status(), 404);
  register_self();
  // Empties the request log so that the check for an absent verify request below looks at this
  // sign-in alone.
  relay.clear_requests();
  // A nonce of the wrong type is treated like a missing one, and the sign-in stops before anything
  // is signed or sent to verify.
  relay.fail_next(200, 1, R"({"nonce":5})");
  e = error_of([&]() -> Task<void> { co_await client->authenticate(url, machine); });
  EXPECT_EQ(e.message(), "no nonce");
  EXPECT_EQ(e.status(), std::nullopt);
  EXPECT_TRUE(relay.requests("POST", "/v1/auth/verify").empty());
  // No token in the verify reply; the cache stays as it was (empty).
  relay.fail_next(200, 1, R"({"nonce":"n"})");
  // Scripted replies are used in order: the one queued before this answers the nonce request, and
  // this one answers verify.
  relay.fail_next(200, 1, R"({"token":null})");
  e = error_of([&]() -> Task<void> { co_await client->authenticate(url, machine); });
  EXPECT_EQ(e.message(), "no token");
  // A good sign-in survives later failures.
  std::string token = run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); });
  // authenticate goes to the relay even though a token is cached, so it uses up this reply. The
  // token() call after it is served from the cache, which the failure left alone.
  relay.fail_next(500);
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await client->authenticate(url, machine); }).status(), 500);
  EXPECT_EQ(run_fn([&]() -> Task<std::string> { co_return co_await client->token(url, machine); }), token);
}

TEST_F(RelayClientTest, CheckTurnsRepliesIntoValuesOrErrors) {
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string message;  // empty: success
    Json value;
  };
  // For failures, a string under "error" becomes the whole message; anything else gives the
  // status, its reason and the body, and an empty body keeps the trailing colon and space. For
  // successes, an empty or non-JSON body gives null instead of an error.
  std::vector<Case> cases = {
      {409, R"({"error":"taken"})", "application/json", "taken", nullptr},
      {502, "bad gateway", "text/plain", "502 Bad Gateway: bad gateway", nullptr},
      {500, R"({"error":{"x":1}})", "application/json", R"(500 Internal Server Error: {"error":{"x":1}})", nullptr},
      {503, "", "text/plain", "503 Service Unavailable: ", nullptr},
      {200, "", "application/json", "", nullptr},
      {200, "<html>", "text/html", "", nullptr},
      {204, "", "", "", nullptr},
      {200, R"({"a":1})", "application/json", "", Json{{"a", 1}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    relay.fail_next(c.status, 1, c.body, c.content_type);
    // The empty message picks the success path, since a failing call is expected to have some text
    // in every row.
    if (c.message.empty()) {
      Json v = run_fn([&]() -> Task<Json> { co_return co_await client->call("GET", url, "health", std::nullopt, std::nullopt); });
      EXPECT_EQ(v, c.value);
    } else {
      auto e = error_of([&]() -> Task<void> { co_await client->call("GET", url, "health", std::nullopt, std::nullopt); });
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.status(), c.status);
    }
  }
  // Without the protocol header the relay would answer 426; the client
  // always sends it.
  run_fn([&]() -> Task<void> { co_await client->health(url); });
  // The relay now wants version 2 while the client goes on sending 1, which brings out the 426.
  relay.set_protocol("2");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await client->health(url); }).status(), 426);
}

TEST(RelayClientNetwork, UnreachableRelay) {
  boost::asio::io_context io;
  // Port 0 lets the system choose a free port. Closing the acceptor after reading the number
  // leaves a loopback port with no listener, so the connection is refused at once instead of
  // timing out.
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  a.close();
  RelayClient client;
  auto e = error_of([&]() -> Task<void> { co_await client.health("http://127.0.0.1:" + std::to_string(port)); });
  EXPECT_EQ(e.message().rfind("relay unreachable: ", 0), 0u) << e.message();
  EXPECT_NE(e.message().find("refused"), std::string::npos) << e.message();
  // The innermost cause alone, not the HTTP layer's sentence around it.
  EXPECT_EQ(e.message(), std::string("relay unreachable: ") + std::strerror(ECONNREFUSED));
  // No HTTP reply arrived, so there is no status to report.
  EXPECT_EQ(e.status(), std::nullopt);
  // Other schemes never reach the network.
  e = error_of([&]() -> Task<void> { co_await client.health("file:///etc"); });
  EXPECT_EQ(e.message().rfind("relay unreachable: ", 0), 0u);
}

TEST_F(RelayClientTest, BlobUploadsListsAndDeletes) {
  std::string token = sign_in();
  relay.clear_requests();
  using tavrin::relay::UploadItem;
  // The item is a parameter of this lambda and lives until run_fn returns, so the coroutine can
  // hold it by reference.
  auto put = [&](UploadItem item) {
    return run_fn([&]() -> Task<std::int64_t> { co_return co_await client->put_blob(url, token, item); });
  };
  auto s1 = put(UploadItem{"b1", "roster", std::nullopt, "env1", std::nullopt, false, std::nullopt});
  put(UploadItem{"m1", "chat", std::string("rcpt"), "env2", std::string("msg-1"), false, std::string("chat-1")});
  auto bodies = relay.requests("PUT", "/v1/blobs");
  ASSERT_EQ(bodies.size(), 2u);
  // Compared as text, key order included. The plain item sends its missing recipient as an
  // explicit null but leaves out slot, keep_first and group, whereas the second item carries all
  // three. The ciphertext is the base64 form of the bytes passed in.
  EXPECT_EQ(bodies[0].body, "{\"ciphertext\":\"" + tavrin::keys::b64(std::string("env1")) +
                                "\",\"id\":\"b1\",\"kind\":\"roster\",\"recipient_machine_pubkey\":null}");
  EXPECT_EQ(bodies[1].body, "{\"ciphertext\":\"" + tavrin::keys::b64(std::string("env2")) +
                                "\",\"group\":\"chat-1\",\"id\":\"m1\",\"keep_first\":false,\"kind\":\"chat\","
                                "\"recipient_machine_pubkey\":\"rcpt\",\"slot\":\"msg-1\"}");
  EXPECT_EQ(bodies[0].headers["authorization"], "Bearer " + token);
  EXPECT_EQ(bodies[0].headers["content-type"], "application/json");

  auto [blobs, seq] = run_fn([&]() -> Task<std::pair<std::vector<tavrin::relay::BlobIn>, std::int64_t>> {
    co_return co_await client->list_blobs(url, token, 0, "roster,chat");
  });
  ASSERT_EQ(blobs.size(), 1u);  // the chat blob is for another machine
  EXPECT_EQ(blobs[0].id, "b1");
  EXPECT_EQ(blobs[0].seq, s1);
  EXPECT_EQ(blobs[0].recipient_machine_pubkey, std::nullopt);
  EXPECT_EQ(seq, relay.last_seq());
  EXPECT_EQ(relay.requests("GET", "/v1/blobs").back().query["kinds"], "roster,chat");

  // Fallbacks of malformed replies.
  relay.fail_next(200, 1, R"({"blobs":"x","seq":9})");
  // A "blobs" value that is not an array reads as an empty list, and the valid seq beside it is
  // still used.
  auto r1 = run_fn([&]() -> Task<std::pair<std::vector<tavrin::relay::BlobIn>, std::int64_t>> {
    co_return co_await client->list_blobs(url, token, 4, "roster");
  });
  EXPECT_TRUE(r1.first.empty());
  EXPECT_EQ(r1.second, 9);
  // Without a seq in the reply the caller's own position, 4, comes back, so a sync position does
  // not slip back to zero.
  relay.fail_next(200, 1, R"({"blobs":[]})");
  EXPECT_EQ(run_fn([&]() -> Task<std::int64_t> { co_return (co_await client->list_blobs(url, token, 4, "roster")).second; }), 4);
  // This record has no created_at, unlike the accepted ones, and the list comes back empty without
  // an error.
  relay.fail_next(200, 1, R"({"blobs":[{"id":"a","kind":"k","seq":1,"ciphertext":"AA"}],"seq":2})");
  EXPECT_TRUE(run_fn([&]() -> Task<bool> { co_return (co_await client->list_blobs(url, token, 0, "k")).first.empty(); }));

  // An id holding "/" or ".." stays one path segment.
  put(UploadItem{"../machines", "roster", std::nullopt, "e", std::nullopt, false, std::nullopt});
  run_fn([&]() -> Task<void> { co_await client->delete_blob(url, token, "../machines"); });
  EXPECT_EQ(relay.requests().back().target, "/v1/blobs/..%2Fmachines");
  // 204 shows that the escaped path led back to the blob stored under that id.
  EXPECT_EQ(relay.requests().back().status, 204);
  run_fn([&]() -> Task<void> { co_await client->delete_blob(url, token, "b1"); });
  // The blob went with the first delete, so the second reports 404 as an error.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await client->delete_blob(url, token, "b1"); }).status(), 404);
  // A segment made of dots alone has its dots escaped, because URL handling would otherwise
  // resolve it as a step up the path. Dots inside a longer segment stay as they are.
  EXPECT_EQ(tavrin::relay::path_segment(".."), "%2E%2E");
  EXPECT_EQ(tavrin::relay::path_segment("att-1.x_y~Z"), "att-1.x_y~Z");
  EXPECT_EQ(tavrin::relay::path_segment("a?b#c"), "a%3Fb%23c");
}

TEST_F(RelayClientTest, GroupPages) {
  std::string token = sign_in();
  for (int i = 0; i < 3; ++i)
    run_fn([&]() -> Task<void> {
      // A local item: GCC 12 mishandles braced temporaries in a co_await.
      tavrin::relay::UploadItem item{"g" + std::to_string(i), "chat", std::nullopt, "e", std::nullopt, false, std::string("c")};
      co_await client->put_blob(url, token, item);
    });
  using Page = std::pair<std::vector<tavrin::relay::GroupSlot>, bool>;
  // Three blobs with a limit of 2 give the newest two slots and a true flag for more.
  auto page = run_fn([&]() -> Task<Page> { co_return co_await client->group_page(url, token, "c", 2, std::nullopt); });
  ASSERT_EQ(page.first.size(), 2u);
  EXPECT_TRUE(page.second);
  auto older = run_fn(
      [&]() -> Task<Page> { co_return co_await client->group_page(url, token, "c", 100, page.first[0].place); });
  // Slots run from oldest to newest, so first[0] holds g1. Its place is an exclusive upper bound:
  // asking for what lies before it yields g0 alone, and no more pages.
  ASSERT_EQ(older.first.size(), 1u);
  EXPECT_EQ(older.first[0].blobs[0].id, "g0");
  EXPECT_FALSE(older.second);
  EXPECT_EQ(relay.requests().back().query["limit"], "100");

  // A slot without its blobs fails the whole page, in contrast to the lists, which drop a bad
  // record.
  relay.fail_next(200, 1, R"({"slots":[{"place":3}]})");
  auto e = error_of([&]() -> Task<void> { co_await client->group_page(url, token, "c", 2, std::nullopt); });
  EXPECT_EQ(e.message().rfind("group page: ", 0), 0u);
  EXPECT_NE(e.message().find("missing field `blobs`"), std::string::npos) << e.message();
  // A has_more that is not a boolean counts as false, so paging ends there.
  relay.fail_next(200, 1, R"({"slots":[],"has_more":"yes"})");
  EXPECT_FALSE(run_fn([&]() -> Task<bool> { co_return (co_await client->group_page(url, token, "c", 2, 5)).second; }));
}

TEST_F(RelayClientTest, MachinesAndRevocation) {
  std::string token = sign_in();
  Machine other = Machine::generate();
  // The second machine is registered under the same identity, which is why the signed-in machine
  // sees two entries.
  run_fn([&]() -> Task<void> { co_await client->register_machine(url, identity, other.pubkey(), other.box_pubkey()); });
  using List = std::pair<std::vector<tavrin::relay::MachineIn>, std::int64_t>;
  // The relay's clock reads real time, so its "now" is read on both sides
  // of the call: a second may turn over while the answer travels.
  const auto before_list = relay.now();
  auto list = run_fn([&]() -> Task<List> { co_return co_await client->machines(url, token); });
  const auto after_list = relay.now();
  EXPECT_EQ(list.first.size(), 2u);
  EXPECT_GE(list.second, before_list);
  EXPECT_LE(list.second, after_list);
  // The reply omits both online and now. The first reads as false, the second falls back to the
  // injected clock.
  relay.fail_next(200, 1, R"({"machines":[{"machine_pubkey":"m","box_pubkey":"b","last_seen":1,"created_at":2}]})");
  list = run_fn([&]() -> Task<List> { co_return co_await client->machines(url, token); });
  ASSERT_EQ(list.first.size(), 1u);
  EXPECT_FALSE(list.first[0].online);
  EXPECT_EQ(list.second, clock.t->load());  // no "now": the local clock
  run_fn([&]() -> Task<void> { co_await client->revoke_machine(url, token, other.pubkey()); });
  EXPECT_TRUE(relay.is_revoked(other.pubkey()));
}

TEST_F(RelayClientTest, Files) {
  std::string token = sign_in();
  // The length is given because the first byte is zero and would end a C string at once: two
  // control bytes plus the eight letters of "envelope" make 10.
  std::string bytes("\0\1envelope", 10);
  auto seq = run_fn([&]() -> Task<std::int64_t> {
    // The kind "file" changes the route of put_blob: the bytes go unencoded to a path holding the
    // id, with the group in the query, instead of as base64 inside JSON.
    tavrin::relay::UploadItem item{"att-1", "file", std::nullopt, bytes, std::nullopt, false, std::string("chat-1")};
    co_return co_await client->put_blob(url, token, item);
  });
  EXPECT_GT(seq, 0);
  auto put = relay.requests("PUT", "/v1/files/att-1");
  ASSERT_EQ(put.size(), 1u);
  EXPECT_EQ(put[0].body, bytes);
  EXPECT_EQ(put[0].query["group"], "chat-1");
  EXPECT_EQ(put[0].headers["content-type"], "application/octet-stream");
  using Opt = std::optional<std::string>;
  EXPECT_EQ(run_fn([&]() -> Task<Opt> { co_return co_await client->get_file(url, token, "att-1"); }), bytes);
  // An id the relay does not hold gives an empty result, not an error; the 403 below does raise
  // one.
  EXPECT_EQ(run_fn([&]() -> Task<Opt> { co_return co_await client->get_file(url, token, "none"); }), std::nullopt);

  relay.fail_next(403, 1, R"({"error":"not yours"})");
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await client->get_file(url, token, "att-1"); }).message(), "not yours");

  relay.raw_next("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream; charset=x\r\nContent-Length: 1\r\n\r\nx");
  // The content type has to match exactly. The right type with a parameter after it is refused
  // too.
  EXPECT_EQ(error_of([&]() -> Task<void> { co_await client->get_file(url, token, "att-1"); }).message(),
            "Relay returned an invalid attachment content type");
  // One byte over the limit is refused from the header alone (no body follows).
  relay.raw_next("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 104857641\r\n\r\n");
  // The announced length is 100 MiB plus 41 bytes, so the largest accepted size is 104857640.
  auto e = error_of([&]() -> Task<void> { co_await client->get_file(url, token, "att-1"); });
  EXPECT_EQ(e.message(), "Relay attachment exceeds the file size limit");
  EXPECT_EQ(e.status(), std::nullopt);
  // So is a length beyond 64 bits, which no parse can hold.
  relay.raw_next("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
                 "184467440737095516160\r\n\r\n");
  // The length is ten times 2 to the 64th, so a parse that wrapped around would see 0 and let it
  // through.
  e = error_of([&]() -> Task<void> { co_await client->get_file(url, token, "att-1"); });
  EXPECT_EQ(e.message(), "Relay attachment exceeds the file size limit");
  // A body without a length that runs past the limit.
  relay.raw_next(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n") +
                 "6400029\r\n" + std::string(104857641, 'x') + "\r\n0\r\n\r\n");
  // A hundred megabytes through the sanitizers takes minutes on a loaded
  // machine; the bound only guards against a hang.
  e = error_of([&]() -> Task<void> { co_await client->get_file(url, token, "big"); }, std::chrono::minutes(15));
  // The chunk size 6400029 is hexadecimal for 104857641, again one byte too many. With no length
  // announced, the client has to count the bytes as they arrive.
  EXPECT_EQ(e.message(), "Relay attachment exceeds the file size limit");
}

TEST_F(RelayClientTest, PairingMailboxAndPush) {
  std::string token = sign_in();
  std::string nonce = run_fn([&]() -> Task<std::string> { co_return co_await client->pair_create(url, token); });
  EXPECT_FALSE(nonce.empty());
  using Opt = std::optional<tavrin::keys::Bytes>;
  // Until a reply is posted the mailbox yields an empty result, so a caller can poll. Reading
  // takes the nonce alone, with no token.
  EXPECT_EQ(run_fn([&]() -> Task<Opt> { co_return co_await client->pair_get_reply(url, nonce); }), std::nullopt);
  run_fn([&]() -> Task<void> { co_await client->pair_post_request(url, nonce, "request"); });
  EXPECT_EQ(as_text(*tavrin::keys::unb64(*relay.mailbox(nonce)->request)), "request");
  // The mailbox takes one request. The 409 for the second is shown as a fixed text for the user
  // instead of the relay's own wording.
  auto e = error_of([&]() -> Task<void> { co_await client->pair_post_request(url, nonce, "again"); });
  EXPECT_EQ(e.status(), 409);
  EXPECT_EQ(e.message(), "This code was already used. Each code pairs one Device; get a fresh one from the other Device.");
  run_fn([&]() -> Task<void> { co_await client->pair_post_reply(url, token, nonce, "reply"); });
  EXPECT_EQ(as_text(*run_fn([&]() -> Task<Opt> { co_return co_await client->pair_get_reply(url, nonce); })), "reply");
  e = error_of([&]() -> Task<void> { co_await client->pair_get_reply(url, "gone"); });
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(e.message(), "The other Device stopped waiting on this code. Get a fresh one from it.");
  // A nonce cannot steer the bearer token to another endpoint.
  run_fn([&]() -> Task<void> {
    // The outcome of this call does not matter, so its error is dropped; the check is on the path
    // the relay recorded. The slashes in the nonce are escaped, which keeps it one segment between
    // /v1/pair/ and /reply.
    try {
      co_await client->pair_post_reply(url, token, "x/../../blobs", "r");
    } catch (const RelayError&) {
    }
  });
  EXPECT_EQ(relay.requests().back().path, "/v1/pair/x%2F..%2F..%2Fblobs/reply");

  run_fn([&]() -> Task<void> { co_await client->put_push_token(url, token, "ios", "apns", std::nullopt); });
  EXPECT_EQ(relay.requests().back().body, R"({"environment":null,"platform":"ios","token":"apns"})");
  EXPECT_EQ(run_fn([&]() -> Task<std::uint64_t> { co_return co_await client->push(url, token, "env"); }), 0u);
  // The count is returned unsigned, so a negative number has to become 0; converted directly, -1
  // would turn into 18446744073709551615.
  relay.fail_next(200, 1, R"({"queued":-1})");
  EXPECT_EQ(run_fn([&]() -> Task<std::uint64_t> { co_return co_await client->push(url, token, "env"); }), 0u);
  relay.fail_next(200, 1, R"({"queued":3})");
  EXPECT_EQ(run_fn([&]() -> Task<std::uint64_t> { co_return co_await client->push(url, token, "env"); }), 3u);
  run_fn([&]() -> Task<void> { co_await client->delete_push_token(url, token); });
  // The delete call names no machine; the relay finds the entry through the bearer token.
  EXPECT_EQ(relay.push_token(machine.pubkey()), std::nullopt);
}

TEST(RelayHelpers, DecodeOptionalAndSyncUrl) {
  using tavrin::relay::decode_optional;
  // A null ciphertext and an absent one both mean "nothing there yet", which differs from text
  // that does not decode: that throws.
  EXPECT_EQ(decode_optional(Json{{"ciphertext", nullptr}}), std::nullopt);
  EXPECT_EQ(decode_optional(Json::object()), std::nullopt);
  EXPECT_EQ(as_text(*decode_optional(Json{{"ciphertext", "aGk="}})), "hi");
  try {
    decode_optional(Json{{"ciphertext", "a+b"}});
    ADD_FAILURE();
  } catch (const RelayError& e) {
    EXPECT_EQ(e.message().rfind("bad ciphertext: ", 0), 0u);
    // The decoder's reason must follow the prefix, not just an empty tail.
    EXPECT_GT(e.message().size(), std::string("bad ciphertext: ").size());
  }
  using tavrin::relay::sync_url;
  // https maps to wss, and every other form below, including an unknown scheme or none, to ws.
  // Port and base path are kept, and /v1/sync is appended.
  EXPECT_EQ(sync_url("https://relay.example:8443/base"), "wss://relay.example:8443/base/v1/sync");
  EXPECT_EQ(sync_url("http://127.0.0.1:9"), "ws://127.0.0.1:9/v1/sync");
  EXPECT_EQ(sync_url("ftp://h"), "ws://h/v1/sync");
  EXPECT_EQ(sync_url("h:1"), "ws://h:1/v1/sync");
}

// The relay counts a sync socket once its side of the upgrade is done,
// which may come just after the client's.
Task<void> wait_until_online(FakeRelay& relay, const std::string& machine) {
  // Polls up to 500 times at 10 ms, about five seconds, before giving up. Both parameters are
  // references, so the task must be awaited while the arguments still live, as the callers do
  // within one expression.
  for (int i = 0; i < 500 && !relay.is_online(machine); ++i)
    co_await tavrin_platform::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(relay.is_online(machine));
}

TEST_F(RelayClientTest, SyncSocket) {
  std::string token = sign_in();
  run_fn([&]() -> Task<void> {
    auto sock = co_await client->sync_socket(url, token);
    // The frame below is addressed to a machine, so the relay must have the socket on its books
    // before it is sent.
    co_await wait_until_online(relay, machine.pubkey());
    relay.send_to_machine(machine.pubkey(), R"({"type":"blobs"})");
    EXPECT_EQ(co_await sock.read_text(), R"({"type":"blobs"})");
    co_await sock.ping();
    co_await sock.close();
  });
  auto upgrade = relay.requests("GET", "/v1/sync");
  ASSERT_EQ(upgrade.size(), 1u);
  EXPECT_EQ(upgrade[0].headers["authorization"], "Bearer " + token);
  EXPECT_EQ(upgrade[0].headers["tavrin-protocol"], "1");

  // A refused upgrade carries the HTTP status in both the text and the status field, so callers
  // can tell a rejected token from a broken connection.
  auto e = error_of([&]() -> Task<void> { co_await client->sync_socket(url, "wrong"); });
  EXPECT_EQ(e.message(), "sync socket refused (401 Unauthorized)");
  EXPECT_EQ(e.status(), 401);
  // A line break would end the authorization header early, so such a token is rejected by the
  // client with its own message.
  e = error_of([&]() -> Task<void> { co_await client->sync_socket(url, "bad\r\ntoken"); });
  EXPECT_EQ(e.message(), "token is not a header value");

  // A socket the relay drops ends in a "sync socket: " error or a close.
  relay.set_socket_mode(FakeRelay::SocketMode::drop);
  // Depending on how the drop shows up, read_text either returns nothing or throws; both are
  // accepted, but an error must carry the prefix.
  run_fn([&]() -> Task<void> {
    auto sock = co_await client->sync_socket(url, token);
    try {
      auto frame = co_await sock.read_text();
      EXPECT_EQ(frame, std::nullopt);
    } catch (const RelayError& err) {
      EXPECT_EQ(err.message().rfind("sync socket: ", 0), 0u);
    }
  });
}

TEST(RelayClientTls, HttpsAndWssWithATestAuthority) {
  FakeRelay relay(FakeRelay::Options{.tls = true});
  tavrin_test::TempDir dir;
  // The authority is handed over as a file path, so the temporary directory is declared before the
  // client and outlives it.
  auto ca = dir.write("ca.pem", relay.ca_pem());
  // The clock option is an empty function here, and signing in still works without one.
  RelayClient client(RelayClient::Options{ca.string(), {}});
  Identity identity = Identity::from_master(tavrin::keys::random_key());
  Machine machine = Machine::generate();
  std::string url = relay.url();
  run_fn([&]() -> Task<void> {
    co_await client.register_machine(url, identity, machine.pubkey(), machine.box_pubkey());
    std::string token = co_await client.token(url, machine);
    auto sock = co_await client.sync_socket(url, token);
    co_await wait_until_online(relay, machine.pubkey());
    relay.send_to_machine(machine.pubkey(), "hi");
    EXPECT_EQ(co_await sock.read_text(), "hi");
    co_await sock.close();
  });
  // Without the authority neither HTTPS nor WSS connects.
  RelayClient untrusting;
  auto e = error_of([&]() -> Task<void> { co_await untrusting.health(url); });
  EXPECT_EQ(e.message().rfind("relay unreachable: ", 0), 0u);
  // The token comes straight from the relay, because this client cannot sign in over HTTPS. With a
  // valid token in hand, the socket failure is down to the certificate and not to authorization.
  std::string token = relay.issue_token(machine.pubkey());
  e = error_of([&]() -> Task<void> { co_await untrusting.sync_socket(url, token); });
  EXPECT_EQ(e.message().rfind("sync socket: ", 0), 0u) << e.message();
}

}  // namespace
