// Push notifications for the user's phones: a reply, a failed reply or a
// question awaiting confirmation in a chat the user is not looking at. The
// notice is sealed end to end under a key derived from the account key; the
// relay only forwards the envelope to the phones' push tokens.
//
// `send` seals at once and posts from a short task a few seconds later,
// after checking that the notice is still wanted. Push tokens, payloads and
// envelopes never reach a log line.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/model/keys.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/message.hpp"
#include "platform/record.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::push {

inline constexpr std::size_t kBodyChars = 280;
inline constexpr std::size_t kMaxEnvelope = 2400;
inline constexpr std::size_t kMinBodyChars = 21;
inline constexpr std::chrono::seconds kPostDelay{3};
// Nonce before, tag after the ciphertext.
inline constexpr std::size_t kEnvelopeOverhead = 28;

// What the phone shows, sealed.
struct Payload {
  std::string title;
  std::optional<std::string> subtitle;
  std::string body;
  std::string chat_id;
  static const tavrin_platform::record::Spec<Payload>& record_spec();
};

// Whether a notice for the chat (and, for a confirmation, its message) is
// still wanted: the app is not watching the chat, it has unread messages,
// and the message still awaits an answer.
bool should_notify(app::App& app, const std::string& chat_id, const std::optional<std::string>& message_id);

// The text with runs of white space made single spaces, cut to `limit`
// characters with "…" when longer.
std::string excerpt(std::string_view text, std::size_t limit);

// Nonce, ChaCha20-Poly1305 ciphertext and tag of the payload under the push
// key derived from the account key.
tavrin_platform::Result<keys::Bytes> seal(const keys::Key32& account_key, const Payload& payload);

// The subtitle of a chat's notices: a group's title, or its bots' names.
std::optional<std::string> subtitle_for(const model::Chat& chat);

// Seals a notice of `text` written by `bot` in `chat` and posts it after the
// delay unless it is no longer wanted. Never fails to the caller.
void send(app::App& app, const model::Chat& chat, const model::Bot& bot, const std::string& text,
          const std::optional<std::string>& message_id);

// The notice of a bot's message that awaits the user's confirmation.
void permission(app::App& app, const model::Message& message);

// The wait before a notice is posted; tests put in one they release
// themselves. Empty restores the steady clock.
using PostTimer = std::function<tavrin_platform::Task<void>(std::chrono::seconds wait)>;
void set_post_timer(PostTimer timer);
// Posting tasks that have not ended yet.
std::size_t posts_in_flight();

}  // namespace tavrin::push
