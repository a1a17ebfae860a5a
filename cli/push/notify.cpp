/*
 * Turns a chat message into a sealed notice and posts it through the relay in the background.
 * send() tests the state, seals the payload, shortens it if needed and spawns post_later(), which
 * waits, tests again, gets a push token, tests once more and pushes. should_notify() is the test
 * behind all three checks. The replaceable timer, guarded by a mutex, and the atomic count of
 * posting tasks are shared by all posts.
 */
#include "cli/push/notify.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <atomic>
#include <mutex>
#include <utility>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/relay/relay.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/app/names.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin::push {

namespace log = tavrin_platform::log;
namespace rec = tavrin_platform::record;
namespace unicode = tavrin_platform::unicode;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

constexpr const char* kNotifyTarget = "tavrin::push";
constexpr std::string_view kAd = "push";

std::mutex timer_mu;
PostTimer timer;
std::atomic<std::size_t> in_flight{0};

Task<void> wait_before_post() {
  PostTimer t;
  {
    std::lock_guard g(timer_mu);
    // Copied under the lock and called outside it, so the mutex is not held across co_await and
    // the callable outlives its own wait even if set_post_timer() replaces it.
    t = timer;
  }
  if (t)
    co_await t(kPostDelay);
  else
    co_await tavrin_platform::sleep_for(kPostDelay);
}

// The notice is still wanted and still sealed under the current key.
bool still_wanted(app::App& app, const keys::Key32& sealed_with, const std::string& chat_id,
                  const std::optional<std::string>& message_id) {
  auto key = app.dek();
  if (!key) return false;
  // A notice sealed under a key that has since changed is dropped, not sealed again.
  const bool same = sodium_memcmp(key->data(), sealed_with.data(), key->size()) == 0;
  keys::wipe(*key);
  return same && should_notify(app, chat_id, message_id);
}

// Counts a posting task from the moment it is spawned until its frame is
// gone, whether it ran to the end or was dropped unstarted.
class InFlight {
 public:
  InFlight() { in_flight.fetch_add(1); }
  // Moving hands over the one count: the temporary in send() adds 1, the move into the coroutine's
  // frame leaves it inactive, and the frame's object subtracts the 1.
  InFlight(InFlight&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;
  InFlight& operator=(InFlight&&) = delete;
  ~InFlight() {
    if (active_) in_flight.fetch_sub(1);
  }

 private:
  bool active_ = true;
};

// Takes its arguments by value because it runs on after send() has returned; the shared pointer
// keeps the app alive meanwhile. A relay error ends the post without a retry.
Task<void> post_later(std::shared_ptr<app::App> app, std::string chat_id, std::optional<std::string> message_id,
                      keys::Key32 key, std::string relay, keys::Bytes envelope, [[maybe_unused]] InFlight counted) {
  struct Wipe {
    keys::Key32& k;
    ~Wipe() { keys::wipe(k); }
  } wipe_key{key};
  co_await wait_before_post();
  if (!still_wanted(*app, key, chat_id, message_id)) co_return;
  std::string token;
  try {
    token = co_await sync::token_or_register(*app, relay);
  } catch (const relay::RelayError& e) {
    log::debug(kNotifyTarget, "pushing a chat notification", {{"error", e.message()}});
    co_return;
  }
  // The await above can suspend, so the chat may have been read, or the key changed, since the
  // first check.
  if (!still_wanted(*app, key, chat_id, message_id)) co_return;
  try {
    const std::string_view sealed(reinterpret_cast<const char*>(envelope.data()), envelope.size());
    const std::uint64_t queued = co_await app->relay().push(relay, token, sealed);
    log::debug(kNotifyTarget, "pushed a chat notification", {{"queued", std::to_string(queued)}});
  } catch (const relay::RelayError& e) {
    log::debug(kNotifyTarget, "pushing a chat notification", {{"error", e.message()}});
  }
}

}  // namespace

const rec::Spec<Payload>& Payload::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Payload>::record("Payload")
                               .required("title", &Payload::title)
                               .optional("subtitle", &Payload::subtitle)
                               .required("body", &Payload::body)
                               .required("chat_id", &Payload::chat_id));
  return spec;
}

bool should_notify(app::App& app, const std::string& chat_id, const std::optional<std::string>& message_id) {
  if (app.is_watching(chat_id)) return false;
  auto chat = app.chat(chat_id);
  if (!chat || chat->unread_count == 0) return false;
  if (!message_id) return true;
  // A message that is gone, or no longer holds a confirmation, makes the notice unwanted.
  auto message = app.message(chat_id, *message_id);
  return message && message->confirmation().has_value();
}

std::string excerpt(std::string_view text, std::size_t limit) {
  std::string joined;
  for (auto piece : unicode::split_white_space(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(piece);
  }
  // Counts characters, not bytes, so a cut does not split a UTF-8 sequence. With limit 2, "a b" is
  // cut to "a ", trimmed and returned as "a…". A cut text can be limit + 1 characters long.
  if (unicode::count_chars(joined) <= limit) return joined;
  return fmt::format("{}…", unicode::trim_end(unicode::take_chars(joined, limit)));
}

Result<keys::Bytes> seal(const keys::Key32& account_key, const Payload& payload) {
  keys::Key32 push_key = keys::derive(account_key, keys::kLabelPush);
  std::string json = crypto::record_json(payload);
  // Room for the 12-byte nonce, the ciphertext and the 16-byte tag: 100 bytes of JSON make 128.
  // Opening the envelope takes the same associated data, kAd.
  keys::Bytes out(crypto_aead_chacha20poly1305_IETF_NPUBBYTES + json.size() + crypto_aead_chacha20poly1305_IETF_ABYTES);
  randombytes_buf(out.data(), crypto_aead_chacha20poly1305_IETF_NPUBBYTES);
  unsigned long long written = 0;
  const int rc = crypto_aead_chacha20poly1305_ietf_encrypt(
      out.data() + crypto_aead_chacha20poly1305_IETF_NPUBBYTES, &written,
      reinterpret_cast<const unsigned char*>(json.data()), json.size(),
      reinterpret_cast<const unsigned char*>(kAd.data()), kAd.size(), nullptr, out.data(), push_key.data());
  keys::wipe(push_key);
  crypto::drop_plaintext(json);
  if (rc != 0) return Error{"encryption failed"};
  out.resize(crypto_aead_chacha20poly1305_IETF_NPUBBYTES + written);
  return out;
}

std::optional<std::string> subtitle_for(const model::Chat& chat) {
  if (chat.kind != "group") return std::nullopt;
  // A blank title counts as none and gives way to the bot names, as in "A, B"; a group without
  // bots gets an empty string, not nullopt.
  if (chat.title && !unicode::trim(*chat.title).empty()) return *chat.title;
  std::string names;
  for (const auto& id : chat.bot_ids) {
    if (!names.empty()) names += ", ";
    names += app::name_of(id);
  }
  return names;
}

void send(app::App& app, const model::Chat& chat, const model::Bot& bot, const std::string& text,
          const std::optional<std::string>& message_id) {
  if (!should_notify(app, chat.id, message_id)) return;
  auto key = app.dek();
  auto relay = app.relay_url();
  auto machine_file = app.machine_file();
  if (!key || !relay || !machine_file) return;
  struct Wipe {
    keys::Key32& k;
    ~Wipe() { keys::wipe(k); }
  } wipe_key{*key};
  if (!machine_file->machine()) return;
  auto ex = runtime::job_executor();
  if (!ex) return;

  Payload payload{bot.name, subtitle_for(chat), excerpt(text, kBodyChars), chat.id};
  auto envelope = seal(*key, payload);
  if (!envelope) {
    log::warn(kNotifyTarget, "sealing a push", {{"error", envelope.message()}});
    return;
  }
  // Each round halves the body, counted with its "…": 281 characters become at most 141, 71, 36
  // and 19, where the minimum of 21 stops the loop. The new limit is well below the count, so the
  // body shrinks every time. Title and subtitle are not cut.
  while (envelope->size() > kMaxEnvelope) {
    const std::size_t count = unicode::count_chars(payload.body);
    if (count < kMinBodyChars) break;
    payload.body = excerpt(payload.body, count / 2);
    envelope = seal(*key, payload);
    if (!envelope) return;
  }
  // The task gets its own copy of the key, as wipe_key clears this one on return.
  // shared_from_this() needs the app to be owned by a shared_ptr.
  app.tasks().spawn(
      *ex, post_later(app.shared_from_this(), chat.id, message_id, *key, *relay, std::move(*envelope), InFlight()),
      "posting a push");
}

void permission(app::App& app, const model::Message& message) {
  const auto* bot_author = std::get_if<model::Author::Bot>(&message.author.value);
  if (!bot_author) return;
  auto confirmation = message.confirmation();
  if (!confirmation) return;
  auto chat = app.chat(message.chat_id);
  auto bot = app.bot(bot_author->bot_id);
  if (!chat || !bot) return;
  // Passing the message id makes the later checks drop the notice once the confirmation is gone.
  send(app, *chat, *bot, "Confirmation needed: " + *confirmation, message.id);
}

void set_post_timer(PostTimer t) {
  std::lock_guard g(timer_mu);
  timer = std::move(t);
}

std::size_t posts_in_flight() { return in_flight.load(); }

}  // namespace tavrin::push
