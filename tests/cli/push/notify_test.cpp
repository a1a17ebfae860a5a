// Push notifications: when a notice is wanted, its text, the envelope as a
// phone opens it (OpenSSL's HKDF and libsodium's ChaCha20-Poly1305 here, not
// our code), the shortening of long envelopes, and the notices dropped while
// they wait. The post waits on a gate the test opens.
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sodium.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/push/notify.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/app/names.hpp"
#include "cli/turns/turn_job.hpp"
#include "platform/cancel.hpp"
#include "tests/cli/sync/sync_fixtures.hpp"

namespace {

namespace model = tavrin::model;
namespace app = tavrin::app;
namespace push = tavrin::push;
namespace keys = tavrin::keys;
using tavrin_platform::Json;
using tavrin_test::Account;
using tavrin_test::FakeRelay;
using tavrin_test::make_device;

// The push key as a phone derives it.
keys::Key32 phone_key(const keys::Key32& account_key) {
  // The checks in here are EXPECT because a fatal ASSERT can only be used in a function that
  // returns void. A failed step is reported and the function still returns a key.
  keys::Key32 out{};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  EXPECT_TRUE(ctx);
  EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()), 1);
  // No HKDF mode is set, so OpenSSL does extract and expand in one derive. Salt, input key and the
  // info "push" must all be set before EVP_PKEY_derive.
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_salt(ctx, reinterpret_cast<const unsigned char*>(keys::kDeriveSalt.data()),
                                        static_cast<int>(keys::kDeriveSalt.size())),
            1);
  EXPECT_EQ(EVP_PKEY_CTX_set1_hkdf_key(ctx, account_key.data(), static_cast<int>(account_key.size())), 1);
  EXPECT_EQ(EVP_PKEY_CTX_add1_hkdf_info(ctx, reinterpret_cast<const unsigned char*>("push"), 4), 1);
  // An in-out value: it goes in as the number of bytes wanted, here the size of a Key32, and comes
  // back as the number written.
  std::size_t len = out.size();
  EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// The payload JSON text of an envelope, or none when it does not open.
std::optional<std::string> open_envelope(const keys::Key32& account_key, std::string_view envelope) {
  // An envelope is a 12-byte nonce, the ciphertext and a 16-byte tag, so 28 bytes is the least one
  // can have. Without this test the subtraction below would wrap round for shorter input.
  if (envelope.size() < 28) return std::nullopt;
  const keys::Key32 key = phone_key(account_key);
  std::string plain(envelope.size() - 28, '\0');
  unsigned long long n = 0;
  const auto* nonce = reinterpret_cast<const unsigned char*>(envelope.data());
  const auto* ct = nonce + 12;
  // The ciphertext passed in includes the tag, hence size less 12 and not less 28. The four bytes
  // of "push" are associated data: they are not in the envelope, but the tag fails without them,
  // as it does for a wrong key.
  if (crypto_aead_chacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(plain.data()), &n, nullptr, ct,
                                                envelope.size() - 12, reinterpret_cast<const unsigned char*>("push"),
                                                4, nonce, key.data()) != 0)
    return std::nullopt;
  plain.resize(n);
  return plain;
}

std::string b64url_decode(const std::string& text) {
  // Decoded base64 is shorter than its text, so a buffer of the text's size is enough. It is cut
  // to the real length at the end.
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  // With a null end pointer libsodium reports an error when it cannot use the whole text, so stray
  // characters or padding fail the check.
  EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.c_str(), text.size(),
                              nullptr, &n, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING),
            0);
  out.resize(n);
  return out;
}

TEST(PushExcerpt, WhiteSpaceAndLength) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string out;
  };
  // 279 + 1 + 20 = 300 characters. A cut at 280 would end on the space, and the expected result
  // has that space removed before the ellipsis.
  const std::string long300 = std::string(279, 'a') + " " + std::string(20, 'b');
  // The limit counts characters, not bytes: "héllo" is five characters but six bytes in UTF-8. The
  // ellipsis comes on top of the limit, and a text of exactly 280 gets none.
  const Case cases[] = {
      {"  line one\n\tline two  ", 280, "line one line two"},
      {std::string(280, 'x'), 280, std::string(280, 'x')},
      {std::string(300, 'x'), 280, std::string(280, 'x') + "…"},
      {long300, 280, std::string(279, 'a') + "…"},
      {"héllo wörld", 5, "héllo…"},
      {"", 280, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(push::excerpt(c.text, c.limit), c.out) << c.text;
}

TEST(PushSeal, APhoneOpensTheEnvelope) {
  const keys::Key32 key = keys::random_key();
  push::Payload p{"Ada", std::nullopt, "Done.", "chat-1"};
  auto env = push::seal(key, p);
  ASSERT_TRUE(env.ok());
  // The expected text fixes the order of the keys and shows that a missing subtitle leaves its key
  // out instead of writing null.
  const std::string json = R"({"title":"Ada","body":"Done.","chat_id":"chat-1"})";
  EXPECT_EQ(env->size(), json.size() + 28);
  const std::string_view bytes(reinterpret_cast<const char*>(env->data()), env->size());
  EXPECT_EQ(open_envelope(key, bytes), json);
  // A fresh nonce every time.
  auto again = push::seal(key, p);
  // The first 12 bytes are the nonce. Equal payloads under one key must not share it, since
  // ChaCha20 would then repeat its key stream.
  EXPECT_NE(std::vector<std::uint8_t>(env->begin(), env->begin() + 12),
            std::vector<std::uint8_t>(again->begin(), again->begin() + 12));
  p.subtitle = "Team";
  auto with = push::seal(key, p);
  EXPECT_EQ(open_envelope(key, std::string_view(reinterpret_cast<const char*>(with->data()), with->size())),
            R"({"title":"Ada","subtitle":"Team","body":"Done.","chat_id":"chat-1"})");
}

// A Device of an account with one bot and its direct chat, the gate of the
// posting tasks, and notices read back from the relay.
struct Push : ::testing::Test {
  // The order of these members matters: make_device takes the relay and the account, and app is a
  // reference into device, so each must be built before the next. They are destroyed in reverse.
  FakeRelay relay;
  Account account;
  tavrin_test::DeviceHome device = make_device(relay, account);
  std::shared_ptr<app::App>& app = device.app;
  model::Bot bot;
  model::Chat chat;

  // Guards waiting and open, which the test thread and the posting tasks both use.
  std::mutex mu;
  std::condition_variable cv;
  // Counts the posts that have reached the gate since the test began. It is never lowered, so
  // wait_for_posts(1) holds once the first has arrived.
  int waiting = 0;
  bool open = false;
  // Locks only for the read, so that a posting task does not hold the mutex while it sleeps
  // between two looks.
  bool is_open() {
    std::lock_guard l(mu);
    return open;
  }

  void SetUp() override {
    tavrin::runtime::use_executor(tavrin_test::runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
    // Replaces the wait before a post with the gate. The requested three seconds are checked but
    // not spent. The callback holds this, so it has to be removed before the fixture goes away.
    push::set_post_timer([this](std::chrono::seconds wait) -> tavrin_platform::Task<void> {
      EXPECT_EQ(wait, std::chrono::seconds(3));
      {
        // The inner scope gives the mutex back before is_open() locks it again. std::mutex is not
        // recursive, so holding it there would be an error.
        std::lock_guard l(mu);
        ++waiting;
      }
      cv.notify_all();
      while (!is_open()) co_await tavrin_platform::sleep_for(std::chrono::milliseconds(1));
    });
    bot = tavrin_test::new_bot(*app, "Ada");
    tavrin::app::prime_names(*app);
    // The direct chat is the one whose bot list is exactly this bot. What is kept is a copy as of
    // now; current() reads the later state.
    for (const auto& c : app->with_state([](app::State& s) { return s.chats; }))
      if (c.bot_ids == std::vector<std::string>{bot.id}) chat = c;
  }
  // The order is needed: open the gate, let the posts run out, then take the timer away. A post
  // still in flight would otherwise go on using a fixture that is being destroyed.
  void TearDown() override {
    release();
    while (push::posts_in_flight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    push::set_post_timer({});
  }

  // A reply that counts as unread.
  model::Message reply(const std::string& text) {
    auto m = tavrin_test::bot_text(chat.id, bot.id, text);
    app->upsert_message(m, false);
    return m;
  }
  // A stored question of the bot that awaits the user's answer.
  model::Message confirmation(const std::string& summary) {
    model::Body::Permission perm;
    perm.summary = summary;
    perm.decision = "pending";
    auto m = model::Message::create(chat.id, model::Author::bot(bot.id), model::Body{perm});
    app->upsert_message(m, false);
    return m;
  }
  void wait_for_posts(int n) {
    std::unique_lock l(mu);
    // The predicate is tested before the first wait, so a post that arrived earlier is not missed.
    // After 30 seconds the test fails instead of hanging.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return waiting >= n; }));
  }
  void release() {
    std::lock_guard l(mu);
    open = true;
  }
  // Opens the gate, waits for the posts to end, then decrypts what the relay received. The gate is
  // not closed again, so a test does its steps "during the wait" before this call.
  std::vector<std::string> payloads() {
    release();
    while (push::posts_in_flight() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::string> out;
    for (const auto& p : relay.pushes()) {
      auto plain = open_envelope(account.dek, b64url_decode(p.ciphertext));
      EXPECT_TRUE(plain) << "an envelope that does not open";
      if (plain) out.push_back(*plain);
    }
    return out;
  }
  model::Chat current() { return *app->chat(chat.id); }
};

TEST_F(Push, AReplyIsPostedOnceTheWaitIsOver) {
  reply("All done.\n\nSee   the file.");
  push::send(*app, current(), bot, "All done.\n\nSee   the file.", std::nullopt);
  wait_for_posts(1);
  // The post is known to be at the gate, so an empty relay here means that nothing goes out before
  // the wait ends.
  EXPECT_TRUE(relay.pushes().empty());
  const auto got = payloads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json::parse(got[0]), (Json{{"title", "Ada"}, {"body", "All done. See the file."}, {"chat_id", chat.id}}));
  const auto posted = relay.requests("POST", "/v1/push");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_TRUE(posted[0].headers.at("authorization").starts_with("Bearer "));
}

TEST_F(Push, ShouldNotifyMatrix) {
  EXPECT_FALSE(push::should_notify(*app, chat.id, std::nullopt)) << "no unread message yet";
  EXPECT_FALSE(push::should_notify(*app, "chat-unknown", std::nullopt));
  reply("hi");
  EXPECT_TRUE(push::should_notify(*app, chat.id, std::nullopt));
  // With a message id the answer depends on that message: an unknown id or plain text gives no
  // notice even though the chat is unread, while a pending confirmation does.
  EXPECT_FALSE(push::should_notify(*app, chat.id, std::string("msg-missing")));
  auto plain = reply("plain text awaits nothing");
  EXPECT_FALSE(push::should_notify(*app, chat.id, plain.id));
  auto ask = confirmation("run the deploy");
  EXPECT_TRUE(push::should_notify(*app, chat.id, ask.id));
  app->set_watched_chat(chat.id);
  EXPECT_FALSE(push::should_notify(*app, chat.id, std::nullopt));
  // The watch is lifted again so that the last check rests on the chat being read and on nothing
  // else.
  app->set_watched_chat(std::nullopt);
  ASSERT_TRUE(app->mark_read(chat.id, false).ok());
  EXPECT_FALSE(push::should_notify(*app, chat.id, std::nullopt));
}

TEST_F(Push, NothingForAWatchedOrReadChat) {
  reply("x");
  app->set_watched_chat(chat.id);
  push::send(*app, current(), bot, "x", std::nullopt);
  // The first send met an unread chat that was being watched. The second meets one that is no
  // longer watched but has been read, so each reason is tried alone.
  app->set_watched_chat(std::nullopt);
  ASSERT_TRUE(app->mark_read(chat.id, false).ok());
  push::send(*app, current(), bot, "x", std::nullopt);
  // Zero before the gate opens shows that both were turned away in send itself and not after the
  // wait.
  EXPECT_EQ(push::posts_in_flight(), 0u);
  EXPECT_TRUE(payloads().empty());
}

TEST_F(Push, TheUserLookingMeanwhileDropsTheNotice) {
  reply("x");
  push::send(*app, current(), bot, "x", std::nullopt);
  // The send must be past its first check before the chat is read. Otherwise the notice could be
  // dropped there, and the second check, after the wait, would go untested.
  wait_for_posts(1);
  ASSERT_TRUE(app->mark_read(chat.id, false).ok());
  EXPECT_TRUE(payloads().empty());
}

TEST_F(Push, AnAnsweredConfirmationIsNotPushed) {
  auto ask = confirmation("delete the branch");
  push::permission(*app, ask);
  wait_for_posts(1);
  // The copy keeps the message id, so the upsert changes the stored question from "pending" to
  // "allow" while its notice waits.
  auto answered = ask;
  std::get<model::Body::Permission>(answered.body.value).decision = "allow";
  app->upsert_message(answered, false);
  EXPECT_TRUE(payloads().empty());
}

TEST_F(Push, AConfirmationStillOpenIsPushed) {
  auto ask = confirmation("delete the branch");
  push::permission(*app, ask);
  // Not a bot's message: nothing.
  auto mine = ask;
  mine.author = model::Author::you();
  push::permission(*app, mine);
  const auto got = payloads();
  // The copy signed by the user has the same id and the same pending question. Only its author
  // differs, and it adds no second notice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Json::parse(got[0])["body"], "Confirmation needed: delete the branch");
}

TEST_F(Push, AReplacedAccountKeyDropsTheNotice) {
  reply("x");
  push::send(*app, current(), bot, "x", std::nullopt);
  wait_for_posts(1);
  // Only the account key in the machine file is exchanged. The waiting notice is then not sent at
  // all, neither under the old key nor under the new one.
  auto file = *app->machine_file();
  file.account_dek = keys::b64(keys::random_key());
  app->set_machine(file);
  EXPECT_TRUE(payloads().empty());
}

TEST_F(Push, Subtitles) {
  auto other = tavrin_test::new_bot(*app, "Grace");
  tavrin::app::prime_names(*app);
  model::ChatMeta meta;
  meta.kind = "group";
  meta.bot_ids = {bot.id, other.id};
  model::Chat group;
  // Assigns only the ChatMeta part of the chat; the other fields keep their defaults.
  static_cast<model::ChatMeta&>(group) = meta;
  EXPECT_EQ(push::subtitle_for(group), "Ada, Grace");
  // A title of nothing but blanks counts as no title, so the bot names stand in. A real title is
  // returned with its outer spaces as they are.
  group.title = "   ";
  EXPECT_EQ(push::subtitle_for(group), "Ada, Grace");
  group.title = " Launch ";
  EXPECT_EQ(push::subtitle_for(group), " Launch ");
  EXPECT_EQ(push::subtitle_for(current()), std::nullopt);
}

TEST_F(Push, LongEnvelopesHaveTheirBodyHalved) {
  reply("x");
  // A title that leaves room once the body is short enough.
  model::Bot wordy = bot;
  wordy.name = std::string(2200, 'n');
  push::send(*app, current(), wordy, std::string(400, 'b'), std::nullopt);
  // A title too long for any body: sent once the body is under 21 characters.
  model::Bot huge = bot;
  huge.name = std::string(3000, 'n');
  push::send(*app, current(), huge, std::string(400, 'b'), std::nullopt);
  const auto got = payloads();
  ASSERT_EQ(got.size(), 2u);
  const auto pushed = relay.pushes();
  // Keyed by title length, because the two posts may reach the relay in either order.
  std::map<std::size_t, std::string> bodies;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Json j = Json::parse(got[i]);
    bodies[j["title"].get<std::string>().size()] = j["body"].get<std::string>();
    // Only the 2200 title is held to 2400 bytes; the 3000 title is over that by itself. With a
    // body of 141 characters (143 bytes) the first would take 2200 + 143 + 35 of JSON + 28 = 2406
    // before the chat id, so one more halving is needed.
    if (j["title"].get<std::string>().size() == 2200) { EXPECT_LE(b64url_decode(pushed[i].ciphertext).size(), 2400u); }
  }
  // 281 characters (with the ellipsis) -> 141 -> 71: the first that fits
  // under the long title.
  EXPECT_EQ(bodies[2200], std::string(70, 'b') + "…");
  // -> 36 -> 19, then too short to halve again.
  EXPECT_EQ(bodies[3000], std::string(18, 'b') + "…");
}

}  // namespace
