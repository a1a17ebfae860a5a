// The fake relay itself, driven with raw HTTP and WebSocket requests.
#include "support/fake_relay.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <cstring>
#include <thread>

#include "platform/json.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using tavrin_platform::Json;
using tavrin_test::FakeRelay;

std::string b64(const unsigned char* d, std::size_t n) {
  // The encoded length libsodium gives includes the closing NUL, so the string is cut at that NUL
  // after encoding.
  std::string out(sodium_base64_encoded_len(n, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), d, n, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}
std::string b64(const std::string& s) { return b64(reinterpret_cast<const unsigned char*>(s.data()), s.size()); }

struct SignKey {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  SignKey() {
    // libsodium has to be initialised before keys are made. A negative result is failure; a
    // repeated call returns 1 and is fine, so each SignKey can do it.
    if (sodium_init() < 0) throw std::runtime_error("sodium");
    crypto_sign_keypair(pk, sk);
  }
  std::string pub() const { return b64(pk, sizeof pk); }
  // Signs the bytes of the message as given and returns the detached signature as base64url text,
  // the form the relay's JSON carries.
  std::string sign(const std::string& msg) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), sk);
    return b64(sig, sizeof sig);
  }
};

struct Reply {
  int status = 0;
  std::string body;
  // Keyed by the name as the relay wrote it. Lookups in this map mind upper and lower case, so
  // "Content-Type" has to be spelled that way.
  std::map<std::string, std::string> headers;
  // A body that is not JSON gives a discarded value instead of an exception; RecordingAndFaults
  // tests for exactly that.
  Json json() const { return tavrin_platform::try_parse_json(body); }
};

// One request on a fresh connection.
Reply send(const FakeRelay& relay, const std::string& method, const std::string& target, const std::string& body = "",
           std::map<std::string, std::string> headers = {}, bool protocol = true) {
  // The calls on this socket block, so the io_context is never run. A new connection per request
  // keeps one test step from depending on the connection of the step before.
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (protocol) req.set("tavrin-protocol", "1");
  // The caller's headers are set after the defaults and replace them.
  for (auto& [k, v] : headers) req.set(k, v);
  // POST and PUT carry a content type even with an empty body. The lookup is by exact name, so a
  // caller who wants another type must write "content-type" in lower case.
  if (!body.empty() || method == "POST" || method == "PUT") {
    if (!headers.count("content-type")) req.set(http::field::content_type, "application/json");
    req.body() = body;
  }
  // Works out Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  http::write(sock, req);
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  // Raised above Beast's default limit for response bodies, so that a large file can be read back.
  parser.body_limit(200 * 1024 * 1024);
  http::read(sock, buf, parser);
  Reply r;
  r.status = static_cast<int>(parser.get().result_int());
  r.body = parser.get().body();
  for (auto& f : parser.get()) r.headers[std::string(f.name_string())] = std::string(f.value());
  return r;
}

Reply post_json(const FakeRelay& relay, const std::string& target, const Json& body, const std::string& token = "") {
  std::map<std::string, std::string> h;
  // An empty token sends no authorization header at all, which is how the calls made before
  // sign-in are written.
  if (!token.empty()) h["authorization"] = "Bearer " + token;
  return send(relay, "POST", target, tavrin_platform::to_compact(body), h);
}

Reply call(const FakeRelay& relay, const std::string& method, const std::string& target, const std::string& token,
           const std::string& body = "") {
  return send(relay, method, target, body, {{"authorization", "Bearer " + token}});
}

// A registered machine under a fresh identity.
struct Device {
  SignKey identity;
  SignKey machine;
  // Taken from the address of the object, so two devices alive at the same time have different box
  // keys.
  std::string box = "box-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
};

std::string register_payload(const Device& d, const std::string& machine_pub, std::int64_t ts = 1700000000) {
  // The keys stand in sorted order at both levels. The relay wants this compact sorted form, and
  // the signature covers these exact bytes.
  return tavrin_platform::to_compact(Json{{"content_pubkey", "content-key"},
                                          {"identity_pubkey", d.identity.pub()},
                                          {"machine", {{"box_pubkey", d.box}, {"machine_pubkey", machine_pub}}},
                                          {"ts", ts}});
}

Reply register_machine(const FakeRelay& relay, const Device& d, const SignKey& machine) {
  // The signature is over the payload bytes, while the request carries them as base64url. The
  // outer JSON can be put together by hand because that alphabet holds nothing that needs
  // escaping.
  std::string payload = register_payload(d, machine.pub());
  return send(relay, "POST", "/v1/identities",
              "{\"payload\":\"" + b64(payload) + "\",\"signature\":\"" + d.identity.sign(payload) + "\"}");
}

// Asks for a nonce, signs its text as received, without decoding it, and trades the signature for
// a token. The machine must be registered first, or the challenge answers 404.
std::string sign_in(const FakeRelay& relay, const SignKey& machine) {
  auto ch = post_json(relay, "/v1/auth/challenge", Json{{"machine_pubkey", machine.pub()}});
  EXPECT_EQ(ch.status, 200) << ch.body;
  std::string nonce = ch.json()["nonce"].get<std::string>();
  auto v = post_json(relay, "/v1/auth/verify",
                     Json{{"machine_pubkey", machine.pub()}, {"nonce", nonce}, {"signature", machine.sign(nonce)}});
  EXPECT_EQ(v.status, 200) << v.body;
  return v.json()["token"].get<std::string>();
}

class FakeRelayTest : public ::testing::Test {
 protected:
  FakeRelay relay;
  Device dev;
  std::string token;
  // Registration comes before sign-in, and ASSERT stops the set-up if it fails. Each test has its
  // own relay, so what one leaves behind does not reach the next.
  void SetUp() override {
    ASSERT_EQ(register_machine(relay, dev, dev.machine).status, 200);
    token = sign_in(relay, dev.machine);
  }
};

TEST_F(FakeRelayTest, ProtocolHeaderIsRequired) {
  auto r = send(relay, "GET", "/v1/health", "", {}, false);
  EXPECT_EQ(r.status, 426);
  EXPECT_TRUE(r.json()["error"].is_string());
  // The last argument stops send from adding its own protocol header, so the relay sees version 2
  // alone. A wrong version is refused like a missing one.
  r = send(relay, "GET", "/v1/health", "", {{"tavrin-protocol", "2"}}, false);
  EXPECT_EQ(r.status, 426);
  EXPECT_EQ(send(relay, "GET", "/v1/health").status, 200);
}

TEST_F(FakeRelayTest, ChallengeAndVerify) {
  // Unknown machine.
  SignKey stranger;
  EXPECT_EQ(post_json(relay, "/v1/auth/challenge", Json{{"machine_pubkey", stranger.pub()}}).status, 404);

  auto ch = post_json(relay, "/v1/auth/challenge", Json{{"machine_pubkey", dev.machine.pub()}});
  std::string nonce = ch.json()["nonce"].get<std::string>();
  // A signature by another key is refused, and burns the nonce.
  auto bad = post_json(relay, "/v1/auth/verify",
                       Json{{"machine_pubkey", dev.machine.pub()}, {"nonce", nonce}, {"signature", stranger.sign(nonce)}});
  EXPECT_EQ(bad.status, 401);
  // This signature is the right one; it fails because the nonce was used up by the attempt before.
  auto again = post_json(relay, "/v1/auth/verify",
                         Json{{"machine_pubkey", dev.machine.pub()}, {"nonce", nonce}, {"signature", dev.machine.sign(nonce)}});
  EXPECT_EQ(again.status, 401);

  // A good sign-in works once per nonce.
  ch = post_json(relay, "/v1/auth/challenge", Json{{"machine_pubkey", dev.machine.pub()}});
  nonce = ch.json()["nonce"].get<std::string>();
  Json body{{"machine_pubkey", dev.machine.pub()}, {"nonce", nonce}, {"signature", dev.machine.sign(nonce)}};
  auto ok = post_json(relay, "/v1/auth/verify", body);
  ASSERT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.json()["token"].is_string());
  // The lifetime is one hour. The five seconds allow for the clock moving on between the relay's
  // answer and this check.
  EXPECT_NEAR(ok.json()["expires_at"].get<std::int64_t>(), relay.now() + 3600, 5);
  // The same correct body a second time: a successful sign-in uses up the nonce too.
  EXPECT_EQ(post_json(relay, "/v1/auth/verify", body).status, 401);
}

TEST_F(FakeRelayTest, TokenLifetimeAndRevocation) {
  EXPECT_EQ(call(relay, "GET", "/v1/machines", token).status, 200);
  EXPECT_EQ(call(relay, "GET", "/v1/machines", "nonsense").status, 401);
  EXPECT_EQ(send(relay, "GET", "/v1/machines").status, 401);
  // Counts for tokens given out from now on. With the clock 101 seconds ahead the new token of 100
  // seconds has run out, while the fixture's token, made with an hour, still works.
  relay.set_token_lifetime(std::chrono::seconds(100));
  std::string short_lived = sign_in(relay, dev.machine);
  relay.set_clock_offset(std::chrono::seconds(101));
  EXPECT_EQ(call(relay, "GET", "/v1/machines", short_lived).status, 401);
  EXPECT_EQ(call(relay, "GET", "/v1/machines", token).status, 200);
  relay.expire_tokens();
  EXPECT_EQ(call(relay, "GET", "/v1/machines", token).status, 401);
  relay.set_clock_offset(std::chrono::seconds(0));
  std::string fresh = sign_in(relay, dev.machine);
  // Revocation answers 410, not the 401 of an expired token, so a client can tell that signing in
  // again will not help. The challenge below gives 410 as well.
  relay.revoke(dev.machine.pub());
  EXPECT_EQ(call(relay, "GET", "/v1/machines", fresh).status, 410);
  EXPECT_EQ(post_json(relay, "/v1/auth/challenge", Json{{"machine_pubkey", dev.machine.pub()}}).status, 410);
}

TEST_F(FakeRelayTest, RegistrationChecksSignatureAndCanonicalForm) {
  SignKey second;
  std::string payload = register_payload(dev, second.pub());
  // Signed by the wrong key.
  auto r = post_json(relay, "/v1/identities", Json{{"payload", b64(payload)}, {"signature", second.sign(payload)}});
  EXPECT_EQ(r.status, 401);
  // Signed over the base64 text instead of the bytes.
  r = post_json(relay, "/v1/identities", Json{{"payload", b64(payload)}, {"signature", dev.identity.sign(b64(payload))}});
  EXPECT_EQ(r.status, 401);
  // Not the compact sorted form.
  std::string spaced = "{\"content_pubkey\": \"content-key\",\"identity_pubkey\":\"" + dev.identity.pub() +
                       "\",\"machine\":{\"box_pubkey\":\"b\",\"machine_pubkey\":\"" + second.pub() + "\"},\"ts\":1}";
  // The signature fits these bytes, so this gets past the 401 checks and fails on its form: there
  // is a space after the first colon.
  r = post_json(relay, "/v1/identities", Json{{"payload", b64(spaced)}, {"signature", dev.identity.sign(spaced)}});
  EXPECT_EQ(r.status, 400);
  // None of the three refused requests has left the machine behind.
  EXPECT_FALSE(relay.has_machine(second.pub()));
  // The good form registers the machine under the identity.
  ASSERT_EQ(register_machine(relay, dev, second).status, 200);
  EXPECT_EQ(relay.identity_of(second.pub()), dev.identity.pub());
  EXPECT_EQ(relay.content_pubkey(dev.identity.pub()), "content-key");
  // A machine of one identity cannot be claimed by another.
  Device other;
  // The request is correctly signed by the other identity. It conflicts only because the machine
  // key already belongs to the first.
  EXPECT_EQ(register_machine(relay, other, second).status, 409);
}

TEST_F(FakeRelayTest, BlobsWithSequenceNumbersSlotsAndRecipients) {
  auto put = [&](Json body) { return call(relay, "PUT", "/v1/blobs", token, tavrin_platform::to_compact(body)); };
  auto r1 = put(Json{{"ciphertext", "AAAA"}, {"id", "b1"}, {"kind", "roster"}, {"recipient_machine_pubkey", nullptr}});
  ASSERT_EQ(r1.status, 200) << r1.body;
  std::int64_t s1 = r1.json()["seq"].get<std::int64_t>();
  auto r2 = put(Json{{"ciphertext", "AAAB"}, {"id", "b2"}, {"kind", "job"}, {"recipient_machine_pubkey", "someone"}});
  EXPECT_GT(r2.json()["seq"].get<std::int64_t>(), s1);
  // Malformed uploads.
  EXPECT_EQ(put(Json{{"ciphertext", "AAAA"}, {"id", "x"}, {"kind", "roster"}}).status, 400);
  // '+' belongs to standard base64 and not to the URL-safe alphabet.
  EXPECT_EQ(put(Json{{"ciphertext", "a+b"}, {"id", "x"}, {"kind", "roster"}, {"recipient_machine_pubkey", nullptr}}).status, 400);
  // A slot by itself, without keep_first and group, is refused.
  EXPECT_EQ(put(Json{{"ciphertext", "AAAA"}, {"id", "x"}, {"kind", "roster"}, {"recipient_machine_pubkey", nullptr},
                     {"slot", "s"}}).status, 400);

  // The job for another machine is not listed to us; the roster is.
  auto list = call(relay, "GET", "/v1/blobs?since=0&kinds=roster,job", token);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.json()["blobs"].size(), 1u);
  EXPECT_EQ(list.json()["blobs"][0]["id"], "b1");
  EXPECT_TRUE(list.json()["blobs"][0]["recipient_machine_pubkey"].is_null());
  EXPECT_TRUE(list.json()["blobs"][0]["created_at"].is_number_integer());
  // Compared with the relay's own counter and not with the number of b1, the only blob in the
  // list.
  EXPECT_EQ(list.json()["seq"], relay.last_seq());
  // Kind filter and "since".
  EXPECT_EQ(call(relay, "GET", "/v1/blobs?since=0&kinds=chat", token).json()["blobs"].size(), 0u);
  // "since" is exclusive: asking from the roster's own number does not return the roster again.
  EXPECT_EQ(call(relay, "GET", "/v1/blobs?since=" + std::to_string(s1) + "&kinds=roster", token).json()["blobs"].size(), 0u);

  // Slots: without keep_first only the latest stays; with it the first too.
  auto slot = [&](const std::string& id, const std::string& name, bool keep) {
    // The slot, keep_first and the group go together here; the calls below change only the id, the
    // slot name and the flag.
    return put(Json{{"ciphertext", "AAAA"}, {"id", id}, {"kind", "chat"}, {"recipient_machine_pubkey", nullptr},
                    {"slot", name}, {"keep_first", keep}, {"group", "g"}});
  };
  slot("m1", "msg", true);
  slot("m2", "msg", true);
  slot("m3", "msg", true);
  slot("r1", "read", false);
  slot("r2", "read", false);
  std::vector<std::string> ids;
  for (auto& b : relay.blobs(dev.identity.pub()))
    if (b.kind == "chat") ids.push_back(b.id);
  // In "msg" the arrival of m3 removes m2, and m1 stays as the first. In "read" r2 replaces r1.
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m3", "r2"}));

  EXPECT_EQ(call(relay, "DELETE", "/v1/blobs/b1", token).status, 204);
  EXPECT_EQ(call(relay, "DELETE", "/v1/blobs/b1", token).status, 404);
}

TEST_F(FakeRelayTest, GroupPagesAndGroupDeletion) {
  // These blobs have a group but no slot, and each comes back as an entry of its own.
  for (int i = 0; i < 5; ++i)
    call(relay, "PUT", "/v1/blobs", token,
         tavrin_platform::to_compact(Json{{"ciphertext", "AAAA"}, {"id", "g" + std::to_string(i)}, {"kind", "chat"},
                                          {"recipient_machine_pubkey", nullptr}, {"group", "chat-1"}}));
  auto page = call(relay, "GET", "/v1/groups/chat-1/blobs?limit=2", token).json();
  ASSERT_EQ(page["slots"].size(), 2u);
  EXPECT_TRUE(page["has_more"].get<bool>());
  // A page holds the newest entries with the oldest of them first: a limit of 2 out of g0 to g4
  // gives g3 and then g4.
  EXPECT_EQ(page["slots"][1]["blobs"][0]["id"], "g4");
  auto oldest = page["slots"][0]["place"].get<std::int64_t>();
  // "before" is exclusive. Starting from the place of g3 leaves g0, g1 and g2, so three entries
  // come back and nothing more is to follow.
  auto rest = call(relay, "GET", "/v1/groups/chat-1/blobs?limit=10&before=" + std::to_string(oldest), token).json();
  EXPECT_EQ(rest["slots"].size(), 3u);
  EXPECT_FALSE(rest["has_more"].get<bool>());
  EXPECT_EQ(call(relay, "DELETE", "/v1/groups/chat-1", token).status, 204);
  EXPECT_EQ(call(relay, "GET", "/v1/groups/chat-1/blobs?limit=10", token).json()["slots"].size(), 0u);
}

TEST_F(FakeRelayTest, EncodedPathSegmentsStayOneSegment) {
  // "a/b" percent-encoded names one blob, not a longer path.
  call(relay, "PUT", "/v1/blobs", token,
       tavrin_platform::to_compact(Json{{"ciphertext", "AAAA"}, {"id", "a/b"}, {"kind", "roster"},
                                        {"recipient_machine_pubkey", nullptr}}));
  // The plain slash makes a longer path that names no blob. The 204 below also shows that this
  // attempt deleted nothing.
  EXPECT_EQ(call(relay, "DELETE", "/v1/blobs/a/b", token).status, 404);
  EXPECT_EQ(call(relay, "DELETE", "/v1/blobs/a%2Fb", token).status, 204);
}

TEST_F(FakeRelayTest, FilesMachinesAndIdentity) {
  // The length is given because the first byte is NUL, which would otherwise end the string at
  // once. The "zz" are two plain letters, as z is no hex digit and ends the escape.
  std::string bytes("\x00\x01\x02zz", 5);
  auto put = send(relay, "PUT", "/v1/files/att-1?group=chat-1", bytes,
                  {{"authorization", "Bearer " + token}, {"content-type", "application/octet-stream"}});
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_TRUE(put.json()["seq"].is_number_integer());
  // The relay takes file bytes as application/octet-stream and answers 415 to text/plain.
  EXPECT_EQ(send(relay, "PUT", "/v1/files/att-2", "x", {{"authorization", "Bearer " + token}, {"content-type", "text/plain"}})
                .status,
            415);
  auto get = call(relay, "GET", "/v1/files/att-1", token);
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, bytes);
  EXPECT_EQ(get.headers["Content-Type"], "application/octet-stream");
  EXPECT_EQ(call(relay, "GET", "/v1/files/none", token).status, 404);

  SignKey second;
  ASSERT_EQ(register_machine(relay, dev, second).status, 200);
  auto ms = call(relay, "GET", "/v1/machines", token).json();
  EXPECT_EQ(ms["machines"].size(), 2u);
  EXPECT_NEAR(ms["now"].get<std::int64_t>(), relay.now(), 2);
  for (auto& m : ms["machines"]) {
    // The machines have made requests but hold no sync socket open, and requests alone do not make
    // them online.
    EXPECT_FALSE(m["online"].get<bool>());
    EXPECT_TRUE(m["last_seen"].is_number_integer());
  }
  EXPECT_EQ(call(relay, "DELETE", "/v1/machines/" + second.pub(), token).status, 204);
  EXPECT_TRUE(relay.is_revoked(second.pub()));
  EXPECT_EQ(call(relay, "DELETE", "/v1/machines/" + second.pub(), token).status, 404);
  EXPECT_EQ(call(relay, "DELETE", "/v1/identity", token).status, 204);
  // The token was good a moment ago. Once the identity is gone it gets 410, as a revoked machine
  // does, and not 401.
  EXPECT_EQ(call(relay, "DELETE", "/v1/identity", token).status, 410);
}

TEST_F(FakeRelayTest, PairingMailbox) {
  EXPECT_EQ(post_json(relay, "/v1/pair/unknown/request", Json{{"ciphertext", "AAAA"}}).status, 404);
  std::string nonce = call(relay, "POST", "/v1/pair", token).json()["nonce"].get<std::string>();
  // An empty mailbox answers with a null ciphertext. The 404 above is for a nonce the relay does
  // not know.
  EXPECT_TRUE(call(relay, "GET", "/v1/pair/" + nonce + "/request", token).json()["ciphertext"].is_null());
  // The joining side has no account yet, so it posts the request and reads the reply without a
  // token. This early read finds null and does not use up the reply.
  EXPECT_TRUE(send(relay, "GET", "/v1/pair/" + nonce + "/reply").json()["ciphertext"].is_null());
  EXPECT_EQ(post_json(relay, "/v1/pair/" + nonce + "/request", Json{{"ciphertext", "UkVR"}}).status, 204);
  // The mailbox takes one request. A second is a conflict, even with the same content.
  EXPECT_EQ(post_json(relay, "/v1/pair/" + nonce + "/request", Json{{"ciphertext", "UkVR"}}).status, 409);
  EXPECT_EQ(call(relay, "GET", "/v1/pair/" + nonce + "/request", token).json()["ciphertext"], "UkVR");
  EXPECT_EQ(post_json(relay, "/v1/pair/" + nonce + "/reply", Json{{"ciphertext", "UkVQ"}}, token).status, 204);
  EXPECT_EQ(send(relay, "GET", "/v1/pair/" + nonce + "/reply").json()["ciphertext"], "UkVQ");
  // The reply can be fetched once; after that the read is a conflict.
  EXPECT_EQ(send(relay, "GET", "/v1/pair/" + nonce + "/reply").status, 409);
  // Another identity cannot read the mailbox.
  Device other;
  register_machine(relay, other, other.machine);
  // The other identity is signed in properly and still gets 404, the same answer as for a nonce
  // that does not exist.
  EXPECT_EQ(call(relay, "GET", "/v1/pair/" + nonce + "/request", sign_in(relay, other.machine)).status, 404);
  EXPECT_EQ(call(relay, "DELETE", "/v1/pair/" + nonce, token).status, 204);
  EXPECT_EQ(send(relay, "GET", "/v1/pair/" + nonce + "/reply").status, 404);
}

TEST_F(FakeRelayTest, PushTokensAndPushes) {
  SignKey phone;
  // The phone is a second machine of the same identity, so a push sent with the first machine's
  // token reaches it.
  register_machine(relay, dev, phone);
  std::string phone_token = sign_in(relay, phone);
  auto r = send(relay, "PUT", "/v1/push/token",
                R"({"environment":null,"platform":"ios","token":"apns-1"})", {{"authorization", "Bearer " + phone_token}});
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(relay.push_token(phone.pub())->token, "apns-1");
  auto p = post_json(relay, "/v1/push", Json{{"ciphertext", "AAAA"}}, token);
  // One, because only the phone has stored a push token. Once that is deleted the same push queues
  // 0.
  EXPECT_EQ(p.json()["queued"], 1);
  EXPECT_EQ(call(relay, "DELETE", "/v1/push/token", phone_token).status, 204);
  EXPECT_EQ(post_json(relay, "/v1/push", Json{{"ciphertext", "AAAA"}}, token).json()["queued"], 0);
  // The relay keeps a record of both pushes, also of the one that had nobody to go to.
  EXPECT_EQ(relay.pushes().size(), 2u);
}

TEST_F(FakeRelayTest, RecordingAndFaults) {
  // SetUp has already registered and signed in, and those requests would upset the counts below.
  relay.clear_requests();
  relay.fail_next(503, 2);
  EXPECT_EQ(send(relay, "GET", "/v1/health").status, 503);
  EXPECT_EQ(send(relay, "GET", "/v1/health").status, 503);
  EXPECT_EQ(send(relay, "GET", "/v1/health").status, 200);
  relay.fail_next(502, 1, "bad gateway", "text/plain");
  auto r = send(relay, "GET", "/v1/health");
  EXPECT_EQ(r.body, "bad gateway");
  relay.malform_next();
  r = call(relay, "GET", "/v1/machines", token);
  EXPECT_EQ(r.status, 200);
  // The status is 200 and only the body is broken, so a client that looks at the status alone
  // would miss it.
  EXPECT_TRUE(r.json().is_discarded());
  auto recs = relay.requests("GET", "/v1/machines");
  ASSERT_EQ(recs.size(), 1u);
  // Recorded header names are in lower case, unlike the reply headers above, which keep the
  // relay's spelling.
  EXPECT_EQ(recs[0].headers["authorization"], "Bearer " + token);
  EXPECT_EQ(recs[0].headers["tavrin-protocol"], "1");
  // Three health checks with 503, 503 and 200, the one with 502, and the malformed machines
  // request. Answers made to fail are recorded with their status as well.
  EXPECT_EQ(relay.requests().size(), 5u);
  EXPECT_EQ(relay.requests()[0].status, 503);

  relay.set_delay(std::chrono::milliseconds(200));
  auto start = std::chrono::steady_clock::now();
  send(relay, "GET", "/v1/health?x=a%20b");
  // Ten milliseconds less than the delay, to leave room for the precision of the timers.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(190));
  // The record holds the query decoded: %20 has become a space.
  EXPECT_EQ(relay.requests().back().query["x"], "a b");
  relay.set_delay(std::chrono::milliseconds(0));

  relay.raw_next("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // The text given to raw_next is the whole answer, status line included, so its Content-Length
  // has to match the five bytes of "hello".
  EXPECT_EQ(send(relay, "GET", "/v1/health").body, "hello");
}

// ---- the sync socket ----

using Ws = websocket::stream<tcp::socket>;

std::unique_ptr<Ws> open_socket(asio::io_context& io, const FakeRelay& relay, const std::string& token,
                                beast::error_code& ec, http::response<http::string_body>* refusal = nullptr) {
  // A failed handshake is reported through ec and the stream is returned all the same, so the
  // caller must look at ec before using it. A failed connect throws.
  auto ws = std::make_unique<Ws>(io);
  ws->next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  // The headers belong to the upgrade request, so the decorator has to be set before the
  // handshake.
  ws->set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set("tavrin-protocol", "1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type res;
  ws->handshake(res, "127.0.0.1", "/v1/sync", ec);
  if (refusal) {
    // Only the status of the answer is copied; refusal gets no body and no headers.
    refusal->result(res.result());
  }
  return ws;
}

// Reads one text frame, or gives none after `limit` (a read cut short
// leaves the socket unusable).
std::optional<std::string> read_frame(asio::io_context& io, Ws& ws, std::chrono::milliseconds limit) {
  // The handler writes to these locals by reference, so it must have run before this function
  // returns. That is why a read that takes too long is cancelled and the context run once more.
  beast::flat_buffer buf;
  std::optional<std::string> out;
  bool done = false;
  ws.async_read(buf, [&](beast::error_code ec, std::size_t) {
    done = true;
    if (!ec) out = beast::buffers_to_string(buf.data());
  });
  // An io_context that ran out of work stays stopped until it is restarted, and the same one
  // serves several reads.
  io.restart();
  // Returns as soon as the read is done, so the full limit is spent only when nothing arrives.
  io.run_for(limit);
  if (!done) {
    beast::error_code ec;
    ws.next_layer().cancel(ec);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }
  // None stands for a closed socket as well as for silence. A test that must tell them apart needs
  // a second check.
  return out;
}

template <class F>
bool eventually(F f) {
  // 200 tries with 10 ms between them, so about two seconds before it gives up.
  for (int i = 0; i < 200; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(FakeRelayTest, SyncSocketNeedsTokenAndCarriesEvents) {
  asio::io_context io;
  beast::error_code ec;
  http::response<http::string_body> refusal;
  open_socket(io, relay, "", ec, &refusal);
  // Beast reports a refused upgrade with this one error; the relay's reason is in the status.
  EXPECT_EQ(ec, websocket::error::upgrade_declined);
  EXPECT_EQ(refusal.result_int(), 401u);

  SignKey second;
  register_machine(relay, dev, second);
  std::string token2 = sign_in(relay, second);

  auto ws = open_socket(io, relay, token, ec);
  ASSERT_FALSE(ec) << ec.message();
  // The client may see the end of the handshake before the relay has counted the socket, so this
  // is polled.
  EXPECT_TRUE(eventually([&] { return relay.is_online(dev.machine.pub()); }));
  EXPECT_TRUE(call(relay, "GET", "/v1/machines", token).body.find("\"online\":true") != std::string::npos);

  // Presence change of the other machine.
  auto ws2 = open_socket(io, relay, token2, ec);
  ASSERT_FALSE(ec);
  // The first socket hears that the second machine came online. The frame is read here so that the
  // next read finds the upload event.
  EXPECT_EQ(read_frame(io, *ws, std::chrono::seconds(5)), R"({"type":"machines"})");

  // An upload by the other machine reaches us, not the uploader.
  call(relay, "PUT", "/v1/blobs", token2,
       R"({"ciphertext":"AAAA","id":"x","kind":"roster","recipient_machine_pubkey":null})");
  EXPECT_EQ(read_frame(io, *ws, std::chrono::seconds(5)), R"({"type":"blobs"})");

  // Pings are answered.
  ws->ping({});
  EXPECT_TRUE(eventually([&] { return relay.pings_received() >= 1; }));

  // The uploader got nothing before this frame.
  relay.send_to_machine(second.pub(), "hello");
  EXPECT_EQ(read_frame(io, *ws2, std::chrono::seconds(5)), "hello");

  // Dropping closes both sockets without a close frame.
  relay.drop_sockets();
  // A closed socket and five silent seconds both read as none, so the count of open sockets is
  // checked as well.
  EXPECT_EQ(read_frame(io, *ws, std::chrono::seconds(5)), std::nullopt);
  EXPECT_TRUE(eventually([&] { return relay.open_sockets() == 0; }));
}

TEST_F(FakeRelayTest, SyncSocketRefusalsAndModes) {
  asio::io_context io;
  beast::error_code ec;
  http::response<http::string_body> refusal;
  relay.refuse_sockets(503);
  // The token is good, so the 503 comes from the refusal setting and not from the sign-in check.
  open_socket(io, relay, token, ec, &refusal);
  EXPECT_EQ(refusal.result_int(), 503u);
  relay.refuse_sockets(std::nullopt);

  relay.set_socket_mode(FakeRelay::SocketMode::drop);
  auto ws = open_socket(io, relay, token, ec);
  // In drop mode the handshake still succeeds; the connection ends only afterwards, which the
  // failed read shows.
  ASSERT_FALSE(ec);
  EXPECT_EQ(read_frame(io, *ws, std::chrono::seconds(5)), std::nullopt);

  relay.set_socket_mode(FakeRelay::SocketMode::silent);
  auto before = relay.pings_received();
  auto silent = open_socket(io, relay, token, ec);
  ASSERT_FALSE(ec);
  beast::error_code pe;
  silent->ping({}, pe);
  // The ping call returns once the frame is written, so it says nothing about an answer. The read
  // then gives the relay 300 ms, and neither a frame nor a counted ping may result.
  EXPECT_EQ(read_frame(io, *silent, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(relay.pings_received(), before);
  relay.drop_sockets();
}

TEST(FakeRelayTls, ServesHttpsWithItsAuthority) {
  FakeRelay relay(FakeRelay::Options{.tls = true});
  // rfind with position 0 can match only at the start, so this tests the beginning of the address
  // and leaves the port open.
  EXPECT_EQ(relay.url().rfind("https://127.0.0.1:", 0), 0u);
  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The context starts with no authorities, so the relay's own is the only one a certificate can
  // lead to.
  ctx.add_certificate_authority(asio::buffer(relay.ca_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<tcp::socket> stream(io, ctx);
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  stream.handshake(asio::ssl::stream_base::client);
  http::request<http::string_body> req{http::verb::get, "/v1/health", 11};
  req.set(http::field::host, "127.0.0.1");
  req.set("tavrin-protocol", "1");
  http::write(stream, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(stream, buf, res);
  EXPECT_EQ(res.result_int(), 200u);

  // Without the authority the handshake fails.
  asio::ssl::context plain(asio::ssl::context::tls_client);
  plain.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<tcp::socket> untrusted(io, plain);
  untrusted.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  beast::error_code ec;
  // The form with an error code is used because the failure is expected and the other form would
  // throw.
  untrusted.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);
}

}  // namespace
