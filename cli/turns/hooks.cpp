/*
 * Carries user messages into a turn that is already running and adjusts the context between the
 * steps of the agent loop. hear_user_message wraps a message as a steering entry in the chat's
 * queue; TurnHooks drains its queue and later swaps each entry for the user message inside it.
 * That swap has to happen before the conversion for the model, which treats only compaction
 * entries specially. Between steps prepare_next_turn also adds selected tools and compacts a
 * context that has grown too large.
 */
#include "cli/turns/hooks.hpp"

#include "agent/compaction.hpp"
#include "agent/estimate.hpp"
#include "agent/providers/anthropic.hpp"
#include "cli/app/app.hpp"
#include "cli/files/attachments.hpp"
#include "cli/relay_io/fetch.hpp"
#include "cli/local_review/guard.hpp"
#include "cli/plugins/mcp/questions.hpp"
#include "cli/providers/model_choice.hpp"
#include "cli/turns/prompt.hpp"
#include "cli/turns/text.hpp"
#include "platform/log.hpp"
#include "platform/record.hpp"

namespace tavrin::turns {

namespace types = tavrin_agent::types;
namespace log = tavrin_platform::log;
namespace rec = tavrin_platform::record;
using tavrin_platform::Json;

namespace {

// Marks the entries written by hear_user_message; materialize_steering_messages recognizes them by
// this exact kind.
constexpr const char* kSteering = "tavrin_steering";

bool images_for(const model::Bot& bot) {
  return providers::supports_vision(bot.provider,
                                    bot.model ? std::optional<std::string_view>(*bot.model) : std::nullopt);
}

// A steering message that does not read as a chat message is left out of
// the turn; the log says so, as the user sees it in the chat but the bot
// never does.
std::optional<model::Message> read_message(const Json& data) {
  try {
    return rec::from_value<model::Message>(data);
  } catch (const rec::Error& e) {
    log::warn("tavrin::turns", "reading a steering message", {{"error", e.what()}});
    return std::nullopt;
  }
}

}  // namespace

// Entries other than the summary go through as_llm, and whatever has no model form there is left
// out, so the result can be shorter than the input.
std::vector<types::LlmMessage> convert_with_compaction(std::span<const AgentMessage> messages) {
  std::vector<types::LlmMessage> out;
  out.reserve(messages.size());
  for (const auto& m : messages) {
    if (const auto* c = m.get_if<types::CustomMessage>(); c && c->kind == "compaction") {
      out.push_back(tavrin_agent::compaction::summary_as_llm(c->data, c->timestamp));
    } else if (auto llm = m.as_llm()) {
      out.push_back(std::move(*llm));
    }
  }
  return out;
}

// Messages from anyone but the user and unfinished ones return early, so they neither steer a turn
// nor dismiss open questions. Dismissal does not depend on the queue: it also happens when no turn
// is running or the push fails.
void hear_user_message(app::App& app, const model::Message& message) {
  if (!std::holds_alternative<model::Author::You>(message.author.value) ||
      !std::holds_alternative<model::MessageState::Complete>(message.state.value)) {
    return;
  }
  if (auto queue = app.steering_queue(message.chat_id)) {
    try {
      // Seconds become milliseconds, 12 becoming 12000; times at or below zero become 0, because
      // the stamp is unsigned.
      const auto stamp = message.created_at <= 0 ? 0 : static_cast<std::uint64_t>(message.created_at * 1000);
      queue->push(types::CustomMessage{kSteering, rec::to_value(message), stamp});
    } catch (const std::exception& e) {
      // The message stays in the transcript; the next turn reads it there.
      log::warn("tavrin::turns", "steering a running turn", {{"error", e.what()}, {"message_id", message.id}});
    }
  }
  // The user wrote instead of answering: the open questions give way.
  plugins::mcp::dismiss_questions(app, message.chat_id);
}

// Gives nothing unless the author is the user and the body is text. A message with attachments
// becomes a list of parts, its text first and then the parts of each file in order; empty text
// adds no part.
std::optional<AgentMessage> steering_message(app::App& app, const model::Message& message,
                                             const std::filesystem::path& workdir, bool images) {
  if (!std::holds_alternative<model::Author::You>(message.author.value)) return std::nullopt;
  const auto* text = std::get_if<model::Body::Text>(&message.body.value);
  if (!text) return std::nullopt;
  const double at_s = message.promoted_at.value_or(message.created_at);
  const std::uint64_t at = at_s <= 0 ? 0 : static_cast<std::uint64_t>(at_s * 1000);
  auto said = with_mention_ids(app, text->text, text->mentions);
  if (text->attachments.empty()) return user(std::move(said), at);
  types::UserMessage u;
  u.timestamp = at;
  if (!said.empty()) u.content.push_back(types::ContentPart::text(std::move(said)));
  for (const auto& a : text->attachments) {
    for (auto& part : files::content_parts(app.config().home, a, workdir, images)) u.content.push_back(std::move(part));
  }
  return AgentMessage(std::move(u));
}

// Keeps the order and passes other entries through untouched. A steering entry that cannot be
// read, or that yields no user message, disappears from the list.
Task<std::vector<AgentMessage>> materialize_steering_messages(std::vector<AgentMessage> messages,
                                                              std::shared_ptr<app::App> app, model::Bot bot,
                                                              std::filesystem::path workdir,
                                                              tavrin_platform::CancellationToken cancel) {
  const bool images = images_for(bot);
  std::vector<AgentMessage> out;
  out.reserve(messages.size());
  for (auto& m : messages) {
    const auto* c = m.get_if<types::CustomMessage>();
    if (!c || c->kind != kSteering) {
      out.push_back(std::move(m));
      continue;
    }
    auto chat_message = read_message(c->data);
    if (!chat_message) continue;
    if (const auto* text = std::get_if<model::Body::Text>(&chat_message->body.value)) {
      // prefetch gets its own copy, as steering_message still needs the attachments in the
      // message; it is awaited first so that content_parts runs after it.
      auto attachments = text->attachments;
      co_await files::prefetch(app, std::move(attachments), cancel);
    }
    if (auto u = steering_message(*app, *chat_message, workdir, images)) out.push_back(std::move(*u));
  }
  co_return out;
}

Task<std::vector<AgentMessage>> TurnHooks::transform_context(std::vector<AgentMessage> messages,
                                                             tavrin_platform::CancellationToken cancel) {
  co_return co_await materialize_steering_messages(std::move(messages), app, bot, workdir, std::move(cancel));
}

std::vector<types::LlmMessage> TurnHooks::convert_to_llm(std::span<const AgentMessage> messages) {
  return convert_with_compaction(messages);
}

std::vector<types::LlmMessage> QuietHooks::convert_to_llm(std::span<const AgentMessage> messages) {
  return convert_with_compaction(messages);
}

Task<std::vector<AgentMessage>> TurnHooks::steering_messages() {
  if (!steering_queue) co_return std::vector<AgentMessage>{};
  co_return steering_queue->drain();
}

Task<std::optional<tavrin_agent::agent_loop::BeforeToolCallResult>> TurnHooks::before_tool_call(
    const tavrin_agent::agent_loop::BeforeToolCallContext& ctx) {
  // The review gets the call with the arguments from ctx.args in place of those the call carried.
  auto call = ctx.tool_call;
  call.arguments = ctx.args;
  co_return co_await local_review::before_tool_call(app, chat_id, bot, trigger, workdir, from_routine,
                                                    std::move(call), ctx.cancel);
}

// Returns a replacement context, or nothing when neither messages nor tools changed and no
// compaction took place. It works on a copy and compacts a further copy of the messages, so after
// a failed compaction the turn goes on with the full list.
Task<std::optional<tavrin_agent::agent_loop::NextTurn>> TurnHooks::prepare_next_turn(
    const tavrin_agent::agent_loop::TurnContext& ctx) {
  auto copy = ctx.context;
  copy.messages = co_await materialize_steering_messages(copy.messages, app, bot, workdir,
                                                         tavrin_platform::CancellationToken{});
  const auto tools_before = copy.tools.size();
  if (turn_tools) copy.tools = turn_tools->tools_with_selected(copy.tools);
  const bool tools_changed = copy.tools.size() != tools_before;
  // Thinking bound to the earlier tool set is removed only when that set changed, which shows in
  // its size.
  if (tools_changed) tavrin_agent::providers::anthropic::drop_bound_thinking(provider->model_id(), copy.messages);
  const bool changed = tools_changed || copy.messages != ctx.context.messages;
  if (context_window && settings.enabled) {
    const auto estimate = tavrin_agent::estimate::estimate_context_tokens(copy.messages).tokens;
    // The system prompt is counted at four bytes per token, rounded up: 10 bytes give 3.
    const std::uint64_t total = estimate + (copy.system_prompt.size() + 3) / 4;
    // With a window of 200000 and a reserve of 16384 the limit is 183616. A window no larger than
    // the reserve gives 0 instead of wrapping around, so any estimate above zero asks for
    // compaction.
    const std::uint64_t limit = context_window > settings.reserve_tokens ? context_window - settings.reserve_tokens : 0;
    if (total > limit) {
      auto compacted = co_await compact_messages(app, chat_id, bot, provider, copy.messages, settings,
                                                 tavrin_platform::CancellationToken{});
      if (!compacted) {
        log::warn("tavrin::turns", "compacting mid-turn", {{"error", compacted.message()}});
      } else if (*compacted) {
        log::info("tavrin::turns", "compacted mid-turn",
                  {{"bot", bot.name}, {"chat", chat_id}, {"tokens_before", std::to_string((*compacted)->tokens_before)}});
        copy.messages = std::move((*compacted)->messages);
        co_return tavrin_agent::agent_loop::NextTurn{std::move(copy), nullptr};
      }
    }
  }
  if (!changed) co_return std::nullopt;
  co_return tavrin_agent::agent_loop::NextTurn{std::move(copy), nullptr};
}

}  // namespace tavrin::turns
