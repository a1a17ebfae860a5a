/*
 * Turns the app's local events into JSON and builds two of their payloads from model objects. Each
 * payload's spec binds JSON keys to struct members, and to_text() visits the active variant
 * alternative and writes it through that spec under "data". Snapshots and messages whose JSON
 * already exists take shortcuts there and skip the spec. The event name comes from a table indexed
 * by the variant's position, so the table and the variant must keep the same order. to_value() is
 * derived from the text.
 */
#include "cli/events/events.hpp"

#include <array>

namespace tavrin::events {

namespace rec = tavrin_platform::record;
using rec::Emit;

const rec::Spec<RelayProblem>& RelayProblem::record_spec() {
  // Built on the first call and, being allocated with new and not deleted, never destroyed: the
  // returned reference stays valid even while other static objects are torn down at exit. The
  // other specs below do the same.
  static const auto& spec = *new auto(rec::Spec<RelayProblem>::record("RelayProblem")
                               .required("message", &RelayProblem::message)
                               .required("unknown_machine", &RelayProblem::unknown_machine));
  return spec;
}

ChatSummary ChatSummary::of(const model::Chat& chat) {
  ChatSummary s;
  // Assigns only the ChatMeta base part of the summary. The counters live outside that base, so
  // they are copied one by one below, and a new field in ChatSummary needs its own line here.
  static_cast<model::ChatMeta&>(s) = chat.meta();
  s.unread_count = chat.unread_count;
  s.usage = chat.usage;
  return s;
}

const rec::Spec<ChatSummary>& ChatSummary::record_spec() {
  using S = std::string ChatSummary::*;
  using OS = std::optional<std::string> ChatSummary::*;
  // A pointer to an inherited member has the base class's type, so the casts turn the ChatMeta
  // ones into pointers to members of ChatSummary. An absent title is written as null, while an
  // absent owner_bot_id or usage leaves its key out.
  static const auto& spec = *new auto(
      rec::Spec<ChatSummary>::record("ChatSummary")
          .no_array_form()
          .required("id", static_cast<S>(&model::ChatMeta::id))
          .required("kind", static_cast<S>(&model::ChatMeta::kind))
          .optional("title", static_cast<OS>(&model::ChatMeta::title), Emit::NullWhenAbsent)
          .required("bot_ids", static_cast<std::vector<std::string> ChatSummary::*>(&model::ChatMeta::bot_ids))
          .optional("owner_bot_id", static_cast<OS>(&model::ChatMeta::owner_bot_id))
          .required("is_pinned", static_cast<bool ChatSummary::*>(&model::ChatMeta::is_pinned))
          .required("created_at", static_cast<double ChatSummary::*>(&model::ChatMeta::created_at))
          .required("unread_count", &ChatSummary::unread_count)
          .optional("usage", &ChatSummary::usage));
  return spec;
}

const rec::Spec<RosterChanged>& RosterChanged::record_spec() {
  static const auto& spec = *new auto(rec::Spec<RosterChanged>::record("RosterChanged")
                               .required("devices", &RosterChanged::devices)
                               .required("bots", &RosterChanged::bots)
                               .required("chats", &RosterChanged::chats)
                               .required("routines", &RosterChanged::routines)
                               .required("auto_review", &RosterChanged::auto_review)
                               .required("providers", &RosterChanged::providers));
  return spec;
}

const rec::Spec<MessageAdded>& MessageAdded::record_spec() {
  // The member `text` is not listed, so it does not become a key of its own. to_text() repeats
  // these two keys by hand when that text is present, so a change here must be made there too.
  static const auto& spec = *new auto(rec::Spec<MessageAdded>::record("MessageAdded")
                               .required("chat_id", &MessageAdded::chat_id)
                               .required("message", &MessageAdded::message));
  return spec;
}

const rec::Spec<MessageUpdated>& MessageUpdated::record_spec() {
  static const auto& spec = *new auto(rec::Spec<MessageUpdated>::record("MessageUpdated")
                               .required("chat_id", &MessageUpdated::chat_id)
                               .required("message", &MessageUpdated::message));
  return spec;
}

const rec::Spec<MessageRemoved>& MessageRemoved::record_spec() {
  static const auto& spec = *new auto(rec::Spec<MessageRemoved>::record("MessageRemoved")
                               .required("chat_id", &MessageRemoved::chat_id)
                               .required("message_id", &MessageRemoved::message_id));
  return spec;
}

const rec::Spec<ChatRemoved>& ChatRemoved::record_spec() {
  static const auto& spec = *new auto(rec::Spec<ChatRemoved>::record("ChatRemoved").required("chat_id", &ChatRemoved::chat_id));
  return spec;
}

const rec::Spec<JobStarted>& JobStarted::record_spec() {
  // routine_id has no Emit argument, so its key is missing for a job that no routine started,
  // rather than null.
  static const auto& spec = *new auto(rec::Spec<JobStarted>::record("JobStarted")
                               .required("chat_id", &JobStarted::chat_id)
                               .required("bot_id", &JobStarted::bot_id)
                               .required("job_id", &JobStarted::job_id)
                               .optional("routine_id", &JobStarted::routine_id));
  return spec;
}

const rec::Spec<JobFinished>& JobFinished::record_spec() {
  static const auto& spec = *new auto(rec::Spec<JobFinished>::record("JobFinished")
                               .required("chat_id", &JobFinished::chat_id)
                               .required("bot_id", &JobFinished::bot_id)
                               .required("job_id", &JobFinished::job_id)
                               .optional("routine_id", &JobFinished::routine_id));
  return spec;
}

const rec::Spec<JobRetry>& JobRetry::record_spec() {
  static const auto& spec = *new auto(rec::Spec<JobRetry>::record("JobRetry")
                               .required("chat_id", &JobRetry::chat_id)
                               .required("bot_id", &JobRetry::bot_id)
                               .required("attempt", &JobRetry::attempt)
                               .required("max_attempts", &JobRetry::max_attempts)
                               .required("delay_ms", &JobRetry::delay_ms)
                               .required("error", &JobRetry::error));
  return spec;
}

const rec::Spec<JobThinking>& JobThinking::record_spec() {
  static const auto& spec = *new auto(rec::Spec<JobThinking>::record("JobThinking")
                               .required("chat_id", &JobThinking::chat_id)
                               .required("bot_id", &JobThinking::bot_id));
  return spec;
}

const rec::Spec<ChatUsageChanged>& ChatUsageChanged::record_spec() {
  static const auto& spec = *new auto(rec::Spec<ChatUsageChanged>::record("ChatUsageChanged")
                               .required("chat_id", &ChatUsageChanged::chat_id)
                               .required("usage", &ChatUsageChanged::usage));
  return spec;
}

const rec::Spec<RelayStatus>& RelayStatus::record_spec() {
  // Both optional fields keep their keys: a status without a url or an error still carries
  // "url":null and "error":null.
  static const auto& spec = *new auto(rec::Spec<RelayStatus>::record("RelayStatus")
                               .required("connected", &RelayStatus::connected)
                               .optional("url", &RelayStatus::url, Emit::NullWhenAbsent)
                               .required("update_required", &RelayStatus::update_required)
                               .optional("error", &RelayStatus::error, Emit::NullWhenAbsent));
  return spec;
}

const rec::Spec<PairPosted>& PairPosted::record_spec() {
  static const auto& spec = *new auto(rec::Spec<PairPosted>::record("PairPosted").required("nonce", &PairPosted::nonce));
  return spec;
}

const rec::Spec<PairCompleted>& PairCompleted::record_spec() {
  static const auto& spec = *new auto(rec::Spec<PairCompleted>::record("PairCompleted")
                               .required("nonce", &PairCompleted::nonce)
                               .required("device", &PairCompleted::device));
  return spec;
}

const rec::Spec<IdentityChanged>& IdentityChanged::record_spec() {
  static const auto& spec = *new auto(
      rec::Spec<IdentityChanged>::record("IdentityChanged").required("has_identity", &IdentityChanged::has_identity));
  return spec;
}

namespace {

// One name per alternative of Event::value, in the same order: JobRetry is alternative 8, and
// kNames[8] is "job.retry".
constexpr std::array<const char*, 15> kNames = {
    "snapshot",       "roster.changed", "message.added", "message.updated", "message.removed",
    "chat.removed",   "job.started",    "job.finished",  "job.retry",       "job.thinking",
    "chat.usage",     "relay.status",   "pair.posted",   "pair.completed",  "identity.changed"};

// Catches an alternative added without a name, but compares counts only; two names in swapped
// places would still compile.
static_assert(kNames.size() == std::variant_size_v<decltype(Event::value)>);

}  // namespace

std::string Event::name() const { return kNames[value.index()]; }

// True for roster, message, chat removal and chat usage events. Snapshots and job, relay, pairing
// and identity events give false, as does a new alternative until it is added here.
bool Event::is_quietable() const {
  return std::holds_alternative<RosterChanged>(value) || std::holds_alternative<MessageAdded>(value) ||
         std::holds_alternative<MessageUpdated>(value) || std::holds_alternative<MessageRemoved>(value) ||
         std::holds_alternative<ChatRemoved>(value) || std::holds_alternative<ChatUsageChanged>(value);
}

std::string Event::to_text() const {
  rec::Writer w;
  w.begin_object();
  w.key("event");
  w.string(name());
  w.key("data");
  std::visit(
      [&](const auto& data) {
        using D = std::decay_t<decltype(data)>;
        // A Snapshot has no record_spec(); its data is already a Json value and is written
        // directly. if constexpr keeps the Codec branch from being instantiated for it.
        if constexpr (std::is_same_v<D, Snapshot>) {
          w.json(data.data);
        } else if constexpr (std::is_same_v<D, MessageAdded> || std::is_same_v<D, MessageUpdated>) {
          // The fields in their declared order, as the record writes them.
          if (data.text.json) {
            // Must give the same keys in the same order as the spec, since readers cannot tell
            // which branch wrote the event.
            w.begin_object();
            w.key("chat_id");
            w.string(data.chat_id);
            w.key("message");
            // Room for the message and the two closing braces: a streamed
            // reply's whole text is not copied again as the text grows.
            w.out().reserve(w.out().size() + data.text.json->size() + 2);
            // Inserted as it stands, so it has to be one complete JSON value that matches
            // `message`; a stale text would be sent in place of the current message.
            w.raw(*data.text.json);
            w.end_object();
          } else {
            rec::Codec<D>::write(w, data);
          }
        } else {
          rec::Codec<D>::write(w, data);
        }
      },
      value);
  w.end_object();
  return w.take();
}

// Going through the text means special cases in to_text() apply here too, at the cost of writing
// and parsing the whole event.
tavrin_platform::Json Event::to_value() const { return tavrin_platform::parse_json(to_text(), 100000); }

Event activity_event(const model::JobActivity& activity, const std::string& chat_id, const std::string& bot_id) {
  if (const auto* r = std::get_if<model::JobActivity::Retry>(&activity.value)) {
    // The values follow JobRetry's declaration order. attempt and max_attempts have the same type,
    // so swapping them would compile: attempt 2 of 5 would be reported as 5 of 2.
    return Event{JobRetry{chat_id, bot_id, r->attempt, r->max_attempts, r->delay_ms, r->error}};
  }
  // Every activity other than a retry ends up here, so a new kind would be announced as thinking
  // until it gets its own branch.
  return Event{JobThinking{chat_id, bot_id}};
}

}  // namespace tavrin::events
