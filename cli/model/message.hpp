// Chat messages, who wrote them, how far they have got, and the chat
// operations that keep the other Devices in step.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "cli/model/body.hpp"

namespace tavrin::model {

struct Author {
  struct You {
    bool operator==(const You&) const = default;
    static const tavrin_platform::record::Spec<You>& record_spec();
  };
  struct Bot {
    std::string bot_id;
    bool operator==(const Bot&) const = default;
    static const tavrin_platform::record::Spec<Bot>& record_spec();
  };
  struct System {
    bool operator==(const System&) const = default;
    static const tavrin_platform::record::Spec<System>& record_spec();
  };
  std::variant<You, Bot, System> value;

  static Author you() { return Author{You{}}; }
  static Author bot(std::string id) { return Author{Bot{std::move(id)}}; }
  static Author system() { return Author{System{}}; }
  bool is_bot() const { return std::holds_alternative<Bot>(value); }

  bool operator==(const Author&) const = default;
  static const tavrin_platform::record::Union<Author>& record_spec();
};

struct MessageState {
  struct Thinking {
    bool operator==(const Thinking&) const = default;
    static const tavrin_platform::record::Spec<Thinking>& record_spec();
  };
  struct Streaming {
    bool operator==(const Streaming&) const = default;
    static const tavrin_platform::record::Spec<Streaming>& record_spec();
  };
  struct Complete {
    bool operator==(const Complete&) const = default;
    static const tavrin_platform::record::Spec<Complete>& record_spec();
  };
  struct Failed {
    std::string error;
    bool operator==(const Failed&) const = default;
    static const tavrin_platform::record::Spec<Failed>& record_spec();
  };
  std::variant<Thinking, Streaming, Complete, Failed> value;

  static MessageState thinking() { return {Thinking{}}; }
  static MessageState streaming() { return {Streaming{}}; }
  static MessageState complete() { return {Complete{}}; }
  static MessageState failed(std::string error) { return {Failed{std::move(error)}}; }

  bool operator==(const MessageState&) const = default;
  static const tavrin_platform::record::Union<MessageState>& record_spec();
};

struct Message {
  std::string id;
  std::string chat_id;
  Author author;
  Body body;
  MessageState state;
  double created_at = 0;
  std::optional<double> promoted_at;

  // A new message: fresh "msg-" id, state complete, created now.
  static Message create(std::string chat_id, Author author, Body body);

  // The slimmed copy sent to the app.
  Message for_app() const&;
  Message for_app() &&;
  // Whether for_app() leaves a message whose body holds alternative
  // `body_index` of Body::value as it is.
  static bool same_for_app(std::size_t body_index);
  // The text this message asks the user to confirm, if any.
  std::optional<std::string> confirmation() const;
  // Whether the message counts toward its chat's unread count.
  bool counts_unread() const;

  bool operator==(const Message&) const = default;
  static const tavrin_platform::record::Spec<Message>& record_spec();
};

// A message's JSON as its record writes it, made once for everyone who sends
// the same bytes (its row, the app's event, the relay blob): a streamed
// reply's is its whole text so far. A cache beside a value, never part of
// it: any two compare equal.
struct MessageText {
  std::shared_ptr<const std::string> json;
  bool operator==(const MessageText&) const { return true; }
};

struct ChatBlob {
  struct Upsert {
    Message message;
    bool operator==(const Upsert&) const = default;
    static const tavrin_platform::record::Spec<Upsert>& record_spec();
  };
  struct Remove {
    std::string chat_id;
    std::string message_id;
    bool operator==(const Remove&) const = default;
    static const tavrin_platform::record::Spec<Remove>& record_spec();
  };
  struct ClearUnread {
    std::string chat_id;
    bool operator==(const ClearUnread&) const = default;
    static const tavrin_platform::record::Spec<ClearUnread>& record_spec();
  };
  std::variant<Upsert, Remove, ClearUnread> value;

  // The relay slot name and the keep-first flag.
  std::pair<std::string, bool> slot() const;
  // The relay group: relay_name of the operation's chat id.
  std::string group() const;
  // The text of an Upsert of the message whose JSON is `message_json`: the
  // bytes its record writes, without writing the message again.
  static std::string upsert_text(std::string_view message_json);
  // slot() of an Upsert of the message.
  static std::pair<std::string, bool> upsert_slot(const Message& message);

  bool operator==(const ChatBlob&) const = default;
  static const tavrin_platform::record::Union<ChatBlob>& record_spec();
};

// The form of a name that the relay accepts as a slot or group name: the
// name itself when it is 1 to 64 bytes of [A-Za-z0-9._-] other than "." and
// "..", else its SHA-256 digest in lowercase hex.
std::string relay_name(std::string_view name);

// The hyphenated lower-case text of a fresh version 4 UUID.
std::string uuid_v4();

// Unix seconds with fraction; 0 before 1970.
double now_seconds();

}  // namespace tavrin::model
