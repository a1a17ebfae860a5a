/*
 * Turns a chat's stored messages into the agent conversation as one bot sees it.
 * transcript_bounded asks the store for the messages after the bot's compaction, puts the summary
 * in front when the store used that anchor, then maps each complete message by author and body.
 * The bot's own replies become assistant messages, other bots' words become labelled user
 * messages, and add_card expands a tool card into a call and its result. Tool results left at the
 * head are cut last.
 */
#include "cli/turns/transcript.hpp"

#include "agent/compaction.hpp"
#include "cli/app/app.hpp"
#include "cli/files/attachments.hpp"
#include "cli/providers/model_choice.hpp"
#include "cli/app/names.hpp"
#include "cli/turns/builtin_tools.hpp"
#include "cli/turns/prompt.hpp"
#include "cli/turns/text.hpp"
#include "platform/log.hpp"
#include "platform/unicode.hpp"

namespace tavrin::turns {

namespace types = tavrin_agent::types;
namespace log = tavrin_platform::log;
namespace uni = tavrin_platform::unicode;
using tavrin_platform::Json;

namespace {

// Seconds become milliseconds, so 12.5 gives 12500, and promoted_at wins over created_at when set.
// Zero and negative times give 0, because converting a negative double to an unsigned integer is
// undefined.
std::uint64_t stamp_ms(const model::Message& m) {
  const double s = m.promoted_at.value_or(m.created_at);
  return s <= 0 ? 0 : static_cast<std::uint64_t>(s * 1000);
}

void add_card(std::vector<types::AgentMessage>& out, const model::Message& m, const model::Body::Tool& card,
              std::uint64_t at) {
  // A card without a call id borrows the message id, so the call and its result still share one.
  const std::string call_id = card.call_id.empty() ? m.id : card.call_id;
  std::string name = card.name;
  Json args = card.arguments;
  // A "remember" card is replayed as a memory_update call that appends its note. The text is null
  // when the arguments are not an object or hold no note.
  if (name == "remember") {
    name = "memory_update";
    Json note = nullptr;
    if (card.arguments.is_object()) {
      if (auto it = card.arguments.find("note"); it != card.arguments.end()) note = *it;
    }
    args = Json{{"action", "append"}, {"text", note}};
  }
  auto call = types::AssistantMessage::empty("", "");
  call.parts.push_back(types::ToolCall{call_id, name, args});
  call.stop_reason = types::StopReason::ToolUse;
  call.timestamp = at;
  out.emplace_back(std::move(call));
  std::string result = card.result.value_or("");
  // The outcome is added only when the run is over and the stored result names the session, since
  // that text may still speak of it as running. With session "s1" and outcome "done" the result
  // ends in "[Session s1 has since ended: done.]".
  if (card.run && card.run->state != "waiting" && card.run->state != "running" && card.run->session_id &&
      card.run->outcome && result.find(*card.run->session_id) != std::string::npos) {
    result += "\n\n[Session " + *card.run->session_id + " has since ended: " + *card.run->outcome + ".]";
  }
  types::ToolResultMessage r;
  r.tool_call_id = call_id;
  r.tool_name = name;
  r.content.push_back(types::ContentPart::text(std::move(result)));
  r.details = nullptr;
  r.is_error = card.is_error;
  r.timestamp = at;
  out.emplace_back(std::move(r));
}

}  // namespace

// The pointer leads into chat.compactions, so it must not be used after the chat is assigned or
// its compactions change.
const model::Compaction* compaction_of(const model::Chat& chat, const std::string& bot_id) {
  for (const auto& c : chat.compactions)
    if (c.bot_id == bot_id) return &c;
  return nullptr;
}

std::vector<types::AgentMessage> transcript_bounded(app::App& app, const model::Chat& chat, const model::Bot& bot,
                                                    const std::filesystem::path& workdir,
                                                    std::optional<std::uint64_t> limit) {
  const bool images = providers::supports_vision(
      bot.provider, bot.model ? std::optional<std::string_view>(*bot.model) : std::nullopt);
  const auto* compaction = compaction_of(chat, bot.id);
  local_store::MessageContext ctx;
  try {
    ctx = app.store().context(chat.id, compaction ? std::optional(compaction->after_message_id) : std::nullopt,
                              limit.has_value(), limit.value_or(0));
  } catch (const std::exception& e) {
    log::error("tavrin::turns", "building transcript context", {{"error", e.what()}, {"chat_id", chat.id}});
    return {};
  }
  std::vector<types::AgentMessage> out;
  // Without the anchor the summary is left out, and index 0 then belongs to an ordinary message.
  if (compaction && ctx.anchor_used) out.push_back(tavrin_agent::compaction::summary_message(compaction->summary,
                                                                                            compaction->tokens_before));
  for (const auto& m : ctx.messages) {
    // Streaming and failed messages stay out, which also keeps out cards that are still open.
    if (!std::holds_alternative<model::MessageState::Complete>(m.state.value)) continue;
    const auto at = stamp_ms(m);
    const auto* text = std::get_if<model::Body::Text>(&m.body.value);
    if (std::holds_alternative<model::Author::You>(m.author.value)) {
      if (!text) continue;
      auto said = with_mention_ids(app, text->text, text->mentions);
      if (text->attachments.empty()) {
        out.push_back(user(std::move(said), at));
        continue;
      }
      types::UserMessage u;
      u.timestamp = at;
      // A message of attachments alone gets no empty text part.
      if (!said.empty()) u.content.push_back(types::ContentPart::text(std::move(said)));
      for (const auto& a : text->attachments) {
        for (auto& part : files::content_parts(app.config().home, a, workdir, images)) u.content.push_back(std::move(part));
      }
      out.emplace_back(std::move(u));
    } else if (const auto* author = std::get_if<model::Author::Bot>(&m.author.value)) {
      if (text) {
        if (author->bot_id == bot.id) {
          auto reply = types::AssistantMessage::empty("", "");
          reply.parts.push_back(types::TextPart{types::SharedText(text->text)});
          reply.timestamp = at;
          out.emplace_back(std::move(reply));
        } else {
          // The assistant role is kept for this bot's own words, so another bot speaks as a user
          // with its name in front.
          out.push_back(user("[" + app::name_of(author->bot_id) + "]: " + text->text, at));
        }
      } else if (const auto* card = std::get_if<model::Body::Tool>(&m.body.value)) {
        if (card->name == "web_search" || card->name == "web_fetch") continue;
        add_card(out, m, *card, at);
      } else if (const auto* h = std::get_if<model::Body::Handoff>(&m.body.value)) {
        // The sender's own handoffs are left out; the receiver reads one as a message to itself,
        // and other bots see both names.
        if (h->from == bot.id) continue;
        if (h->to == bot.id) {
          out.push_back(user("[Message from " + app::name_of(h->from) + "]: " + h->reason, at));
        } else {
          out.push_back(user("[" + app::name_of(h->from) + " → " + app::name_of(h->to) + "]: " + h->reason, at));
        }
      }
    } else if (const auto* n = std::get_if<model::Body::Notice>(&m.body.value); n && n->routine_id) {
      // The name and prompt are those the routine has now, not those at the time it ran. Once the
      // routine is gone, the notice's own text stands in.
      if (auto r = app.routine(*n->routine_id)) {
        out.push_back(user("[Routine \"" + r->name + "\" ran on its schedule. Task: " +
                               std::string(uni::trim(r->prompt)) + "]",
                           at));
      } else {
        out.push_back(user("[" + std::string(uni::trim(n->text)) + " ran on its schedule]", at));
      }
    }
  }
  const std::size_t first = compaction && ctx.anchor_used ? 1 : 0;
  // A tool result at the head would have no call before it. With a summary and two leading
  // results, `first` is 1 and `drop` stops at 3, so indexes 1 and 2 are erased and the summary
  // stays.
  std::size_t drop = first;
  while (drop < out.size() && out[drop].is<types::ToolResultMessage>()) ++drop;
  out.erase(out.begin() + static_cast<std::ptrdiff_t>(first), out.begin() + static_cast<std::ptrdiff_t>(drop));
  return out;
}

}  // namespace tavrin::turns
