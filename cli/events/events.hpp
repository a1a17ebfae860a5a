// Local events for the app: {"event": name, "data": {...}}, one variant per
// event name, and the two records only events carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/model/auto_review.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/device.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/message.hpp"
#include "platform/json.hpp"
#include "platform/record.hpp"

namespace tavrin::events {

// The last relay failure.
struct RelayProblem {
  std::string message;
  bool unknown_machine = false;  // the relay no longer knows this machine
  bool operator==(const RelayProblem&) const = default;
  static const tavrin_platform::record::Spec<RelayProblem>& record_spec();
};

// A chat as the roster lists it: the shared fields, then the local counters.
struct ChatSummary : model::ChatMeta {
  std::uint32_t unread_count = 0;
  std::optional<model::ChatUsage> usage;

  static ChatSummary of(const model::Chat& chat);
  bool operator==(const ChatSummary&) const = default;
  static const tavrin_platform::record::Spec<ChatSummary>& record_spec();
};

struct Snapshot {
  tavrin_platform::Json data;
  bool operator==(const Snapshot&) const = default;
};

struct RosterChanged {
  std::vector<tavrin_platform::Json> devices;
  std::vector<model::Bot> bots;
  std::vector<ChatSummary> chats;
  std::vector<tavrin_platform::Json> routines;
  model::AutoReview auto_review;
  std::vector<model::ProviderStatus> providers;
  bool operator==(const RosterChanged&) const = default;
  static const tavrin_platform::record::Spec<RosterChanged>& record_spec();
};

struct MessageAdded {
  std::string chat_id;
  model::Message message;
  // `message`'s JSON when it was already written: the event's text then
  // takes it as it is.
  model::MessageText text;
  bool operator==(const MessageAdded&) const = default;
  static const tavrin_platform::record::Spec<MessageAdded>& record_spec();
};

struct MessageUpdated {
  std::string chat_id;
  model::Message message;
  // `message`'s JSON when it was already written: the event's text then
  // takes it as it is.
  model::MessageText text;
  bool operator==(const MessageUpdated&) const = default;
  static const tavrin_platform::record::Spec<MessageUpdated>& record_spec();
};

struct MessageRemoved {
  std::string chat_id;
  std::string message_id;
  bool operator==(const MessageRemoved&) const = default;
  static const tavrin_platform::record::Spec<MessageRemoved>& record_spec();
};

struct ChatRemoved {
  std::string chat_id;
  bool operator==(const ChatRemoved&) const = default;
  static const tavrin_platform::record::Spec<ChatRemoved>& record_spec();
};

struct JobStarted {
  std::string chat_id;
  std::string bot_id;
  std::string job_id;
  std::optional<std::string> routine_id;  // left out when no routine started it
  bool operator==(const JobStarted&) const = default;
  static const tavrin_platform::record::Spec<JobStarted>& record_spec();
};

struct JobFinished {
  std::string chat_id;
  std::string bot_id;
  std::string job_id;
  std::optional<std::string> routine_id;
  bool operator==(const JobFinished&) const = default;
  static const tavrin_platform::record::Spec<JobFinished>& record_spec();
};

struct JobRetry {
  std::string chat_id;
  std::string bot_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_ms = 0;
  std::string error;
  bool operator==(const JobRetry&) const = default;
  static const tavrin_platform::record::Spec<JobRetry>& record_spec();
};

struct JobThinking {
  std::string chat_id;
  std::string bot_id;
  bool operator==(const JobThinking&) const = default;
  static const tavrin_platform::record::Spec<JobThinking>& record_spec();
};

struct ChatUsageChanged {
  std::string chat_id;
  model::ChatUsage usage;
  bool operator==(const ChatUsageChanged&) const = default;
  static const tavrin_platform::record::Spec<ChatUsageChanged>& record_spec();
};

struct RelayStatus {
  bool connected = false;
  std::optional<std::string> url;  // written as null when absent
  bool update_required = false;
  std::optional<RelayProblem> error;  // written as null when absent
  bool operator==(const RelayStatus&) const = default;
  static const tavrin_platform::record::Spec<RelayStatus>& record_spec();
};

struct PairPosted {
  std::string nonce;
  bool operator==(const PairPosted&) const = default;
  static const tavrin_platform::record::Spec<PairPosted>& record_spec();
};

struct PairCompleted {
  std::string nonce;
  tavrin_platform::Json device;
  bool operator==(const PairCompleted&) const = default;
  static const tavrin_platform::record::Spec<PairCompleted>& record_spec();
};

struct IdentityChanged {
  bool has_identity = false;
  bool operator==(const IdentityChanged&) const = default;
  static const tavrin_platform::record::Spec<IdentityChanged>& record_spec();
};

struct Event {
  std::variant<Snapshot, RosterChanged, MessageAdded, MessageUpdated, MessageRemoved, ChatRemoved, JobStarted,
               JobFinished, JobRetry, JobThinking, ChatUsageChanged, RelayStatus, PairPosted, PairCompleted,
               IdentityChanged>
      value;

  // "snapshot", "roster.changed", "message.added", ...
  std::string name() const;
  // Compact text, "event" then "data" with its keys in declared order.
  std::string to_text() const;
  // An in-memory value (keys sorted).
  tavrin_platform::Json to_value() const;
  // The events a quiet pass of the sync engine holds back.
  bool is_quietable() const;

  bool operator==(const Event&) const = default;
};

// The event that tells the app about an activity of a running turn.
Event activity_event(const model::JobActivity& activity, const std::string& chat_id, const std::string& bot_id);

}  // namespace tavrin::events
