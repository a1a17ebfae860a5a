/*
 * Builds messages, describes them to the record layer, and decides how they appear in the app, in
 * unread counts and on the relay. Message::create() stamps an id and a time; for_app() slims a
 * message for display, and confirmation() feeds counts_unread(). A ChatBlob wraps one change to a
 * chat, and its slot() and group() turn message and chat ids into relay names through
 * relay_name(). The record tables are built on first use and never destroyed.
 */
#include "cli/model/message.hpp"

#include <openssl/sha.h>

#include <chrono>
#include <random>

#include "cli/model/ids.hpp"
#include "platform/unicode.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;
namespace uni = tavrin_platform::unicode;

std::string uuid_v4() {
  // One device per thread, so concurrent callers share no generator object.
  static thread_local std::random_device rd;
  unsigned char b[16];
  for (int i = 0; i < 16; i += 4) {
    const std::uint32_t r = rd();
    for (int k = 0; k < 4; ++k) b[i + k] = static_cast<unsigned char>(r >> (8 * k));
  }
  // Sets the version and variant bits of RFC 4122 and keeps the rest random: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 layout, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

double now_seconds() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 yields 0 rather than a negative time.
  if (ns < 0) return 0;
  // Whole seconds and the remainder are converted separately, because a present-day nanosecond
  // count is beyond the 53 bits a double holds exactly. 1500000000 ns gives 1 + 0.5 = 1.5.
  return static_cast<double>(ns / 1000000000) + static_cast<double>(ns % 1000000000) / 1e9;
}

const rec::Spec<Author::You>& Author::You::record_spec() {
  static const auto& spec = *new auto(rec::Spec<You>::variant("Author::You"));
  return spec;
}
const rec::Spec<Author::Bot>& Author::Bot::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Bot>::variant("Author::Bot").required("bot_id", &Bot::bot_id));
  return spec;
}
const rec::Spec<Author::System>& Author::System::record_spec() {
  static const auto& spec = *new auto(rec::Spec<System>::variant("Author::System"));
  return spec;
}
const rec::Union<Author>& Author::record_spec() {
  static const auto& u = *new auto(rec::Union<Author>("Author", "kind")
                            .alternative("you", You::record_spec())
                            .alternative("bot", Bot::record_spec())
                            .alternative("system", System::record_spec()));
  return u;
}

const rec::Spec<MessageState::Thinking>& MessageState::Thinking::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Thinking>::variant("MessageState::Thinking"));
  return spec;
}
const rec::Spec<MessageState::Streaming>& MessageState::Streaming::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Streaming>::variant("MessageState::Streaming"));
  return spec;
}
const rec::Spec<MessageState::Complete>& MessageState::Complete::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Complete>::variant("MessageState::Complete"));
  return spec;
}
const rec::Spec<MessageState::Failed>& MessageState::Failed::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Failed>::variant("MessageState::Failed").required("error", &Failed::error));
  return spec;
}
const rec::Union<MessageState>& MessageState::record_spec() {
  static const auto& u = *new auto(rec::Union<MessageState>("MessageState", "kind")
                            .alternative("thinking", Thinking::record_spec())
                            .alternative("streaming", Streaming::record_spec())
                            .alternative("complete", Complete::record_spec())
                            .alternative("failed", Failed::record_spec()));
  return u;
}

const rec::Spec<Message>& Message::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Message>::record("Message")
                               .required("id", &Message::id)
                               .required("chat_id", &Message::chat_id)
                               .required("author", &Message::author)
                               .required("body", &Message::body)
                               .required("state", &Message::state)
                               .required("created_at", &Message::created_at)
                               .optional("promoted_at", &Message::promoted_at));
  return spec;
}

const rec::Spec<ChatBlob::Upsert>& ChatBlob::Upsert::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Upsert>::variant("ChatBlob::Upsert").required("message", &Upsert::message));
  return spec;
}
const rec::Spec<ChatBlob::Remove>& ChatBlob::Remove::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Remove>::variant("ChatBlob::Remove")
                               .required("chat_id", &Remove::chat_id)
                               .required("message_id", &Remove::message_id));
  return spec;
}
const rec::Spec<ChatBlob::ClearUnread>& ChatBlob::ClearUnread::record_spec() {
  static const auto& spec = *new auto(rec::Spec<ClearUnread>::variant("ChatBlob::ClearUnread").required("chat_id", &ClearUnread::chat_id));
  return spec;
}
const rec::Union<ChatBlob>& ChatBlob::record_spec() {
  // The tag here is "op", not "kind". upsert_text() writes the "upsert" form by hand, so its word
  // and its "message" key must be changed together with this table and Upsert's.
  static const auto& u = *new auto(rec::Union<ChatBlob>("ChatBlob", "op")
                            .alternative("upsert", Upsert::record_spec())
                            .alternative("remove", Remove::record_spec())
                            .alternative("clear_unread", ClearUnread::record_spec()));
  return u;
}

// The message starts out complete; a caller that wants another state has to set it afterwards.
Message Message::create(std::string chat_id, Author author, Body body) {
  Message m;
  m.id = "msg-" + uuid_v4();
  m.chat_id = std::move(chat_id);
  m.author = std::move(author);
  m.body = std::move(body);
  m.state = MessageState::complete();
  m.created_at = now_seconds();
  return m;
}

// The copy is a temporary, so the call picks the && overload below and does not recurse.
Message Message::for_app() const& { return Message(*this).for_app(); }

// Lets a caller tell from the body's index alone whether for_app() would leave the message as it
// is. The indexes are taken from real values, so they follow the variant if it is reordered, but a
// further body slimmed in for_app() must be added here.
bool Message::same_for_app(std::size_t body_index) {
  // The two bodies for_app() slims.
  static const std::size_t tool = Body{Body::Tool{}}.value.index();
  static const std::size_t permission = Body{Body::Permission{}}.value.index();
  return body_index != tool && body_index != permission;
}

Message Message::for_app() && {
  Message m = std::move(*this);
  if (auto* tool = std::get_if<Body::Tool>(&m.body.value)) {
    tool->arguments = nullptr;
    tool->result.reset();
    // Counted in characters, not bytes, so the cut does not split a UTF-8 sequence.
    if (uni::count_chars(tool->detail) > 400) tool->detail = std::string(uni::take_chars(tool->detail, 400));
  } else if (auto* perm = std::get_if<Body::Permission>(&m.body.value)) {
    // The command has to be copied out before arguments is cleared below, since the view points
    // into it. Without a string under "command", perm->command keeps the value it had.
    if (perm->plugin_id == "computer" && perm->arguments.is_object()) {
      const auto it = perm->arguments.find("command");
      if (it != perm->arguments.end() && it->is_string()) {
        perm->command = std::string(uni::take_chars(it->get_ref<const std::string&>(), 8000));
      }
    }
    perm->arguments = nullptr;
  }
  return m;
}

// The line to show while a message waits for an answer, or nullopt when nothing is waiting. A
// permission answers with its summary while pending; a tool answers only if its run is in the
// state "asking".
std::optional<std::string> Message::confirmation() const {
  if (const auto* perm = std::get_if<Body::Permission>(&body.value)) {
    if (perm->decision == "pending") return perm->summary;
    return std::nullopt;
  }
  if (const auto* tool = std::get_if<Body::Tool>(&body.value)) {
    if (tool->run && tool->run->state == "asking") {
      std::string_view line = tool->run->command;
      const auto nl = line.find('\n');
      if (nl != std::string_view::npos) {
        // Only the first line is shown: "ls -la\r\npwd" becomes "$ ls -la". The limit of 180
        // characters does not count the "$ " prefix.
        line = line.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      }
      return "$ " + std::string(uni::take_chars(uni::trim(line), 180));
    }
  }
  return std::nullopt;
}

bool Message::counts_unread() const {
  if (!author.is_bot()) return false;
  const bool done = std::holds_alternative<MessageState::Complete>(state.value) ||
                    std::holds_alternative<MessageState::Failed>(state.value);
  // The numbers are positions in Body's variant, so reordering its alternatives would change the
  // meaning of these cases without a compile error.
  switch (body.value.index()) {
    case 0: return done;  // text
    case 1: return confirmation().has_value();  // tool
    // Stricter than case 1, which counts an open confirmation whatever the state: here the message
    // must be Complete too, so a Failed one does not count.
    case 4: return std::holds_alternative<MessageState::Complete>(state.value) && confirmation().has_value();
    default: return false;  // handoff, notice
  }
}

// An Upsert and a Remove of the same message get the same name, while ClearUnread has one name per
// chat. The flag can be true only for an Upsert.
std::pair<std::string, bool> ChatBlob::slot() const {
  if (const auto* up = std::get_if<Upsert>(&value)) return upsert_slot(up->message);
  if (const auto* rm = std::get_if<Remove>(&value)) return {relay_name(rm->message_id), false};
  return {relay_name("read-" + std::get<ClearUnread>(value).chat_id), false};
}

std::pair<std::string, bool> ChatBlob::upsert_slot(const Message& message) {
  const auto* tool = std::get_if<Body::Tool>(&message.body.value);
  // The flag is false just for a tool body without a run; a tool with a run and every other body
  // give true.
  return {relay_name(message.id), !(tool && !tool->run)};
}

// Wraps message text that is already serialised, which saves building a ChatBlob and writing the
// message again. The text goes in raw, so it must be one complete JSON value.
std::string ChatBlob::upsert_text(std::string_view message_json) {
  rec::Writer w;
  w.begin_object();
  w.key(record_spec().tag());
  w.string("upsert");
  w.key("message");
  // Room for the message and the closing brace, as in the event's text.
  w.out().reserve(w.out().size() + message_json.size() + 1);
  w.raw(message_json);
  w.end_object();
  return w.take();
}

// All three operations use the chat id, so every change to one chat falls into the same group.
std::string ChatBlob::group() const {
  if (const auto* up = std::get_if<Upsert>(&value)) return relay_name(up->message.chat_id);
  if (const auto* rm = std::get_if<Remove>(&value)) return relay_name(rm->chat_id);
  return relay_name(std::get<ClearUnread>(value).chat_id);
}

// Valid ids pass through unchanged; anything else, such as "a/b" or an empty name, becomes 64 hex
// digits of SHA-256. That result is itself a valid id, so a second pass leaves it alone. With a
// 60-character chat id, "read-" makes 65 characters and is hashed, while the group name stays
// readable.
std::string relay_name(std::string_view name) {
  if (valid_bot_id(name)) return std::string(name);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const unsigned char b : digest) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 0xF]);
  }
  return out;
}

}  // namespace tavrin::model
