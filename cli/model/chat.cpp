/*
 * Describes the stored forms of chats and keeps a chat's running usage and compactions up to date.
 * ChatMeta has a spec of its own, and Chat's spec lists the same keys again at the top level
 * before adding the local fields. The two update methods change the chat in memory and save
 * nothing themselves.
 */
#include "cli/model/chat.hpp"

#include <algorithm>

namespace tavrin::model {

namespace rec = tavrin_platform::record;
using rec::Emit;

const rec::Spec<ChatMeta>& ChatMeta::record_spec() {
  // These keys appear again in Chat's spec with the same rules, so a change to one list has to be
  // made in the other as well.
  static const auto& spec = *new auto(rec::Spec<ChatMeta>::record("ChatMeta")
                               .required("id", &ChatMeta::id)
                               .required("kind", &ChatMeta::kind)
                               .optional("title", &ChatMeta::title, Emit::NullWhenAbsent)
                               .required("bot_ids", &ChatMeta::bot_ids)
                               .optional("owner_bot_id", &ChatMeta::owner_bot_id)
                               .defaulted("is_pinned", &ChatMeta::is_pinned)
                               .required("created_at", &ChatMeta::created_at));
  return spec;
}

const rec::Spec<ChatUsage>& ChatUsage::record_spec() {
  static const auto& spec = *new auto(rec::Spec<ChatUsage>::record("ChatUsage")
                               .required("context_tokens", &ChatUsage::context_tokens)
                               .required("context_window", &ChatUsage::context_window)
                               .required("input_tokens", &ChatUsage::input_tokens)
                               .required("output_tokens", &ChatUsage::output_tokens)
                               .required("cache_read_tokens", &ChatUsage::cache_read_tokens)
                               .required("cost_usd", &ChatUsage::cost_usd)
                               .required("turns", &ChatUsage::turns)
                               .required("model", &ChatUsage::model)
                               .required("updated_at", &ChatUsage::updated_at));
  return spec;
}

const rec::Spec<Compaction>& Compaction::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Compaction>::record("Compaction")
                               .required("bot_id", &Compaction::bot_id)
                               .required("summary", &Compaction::summary)
                               .required("after_message_id", &Compaction::after_message_id)
                               .required("tokens_before", &Compaction::tokens_before)
                               .required("created_at", &Compaction::created_at));
  return spec;
}

const rec::Spec<Chat>& Chat::record_spec() {
  using S = std::string Chat::*;
  using OS = std::optional<std::string> Chat::*;
  // A pointer such as &ChatMeta::id has the type of a ChatMeta member even when the object is a
  // Chat. The casts turn it into a Chat member pointer, which keeps the inherited fields in one
  // flat record with the local ones. ChatUsage and Compaction stay nested under their own keys.
  static const auto& spec = *new auto(rec::Spec<Chat>::record("Chat")
                               .no_array_form()
                               .required("id", static_cast<S>(&ChatMeta::id))
                               .required("kind", static_cast<S>(&ChatMeta::kind))
                               .optional("title", static_cast<OS>(&ChatMeta::title), Emit::NullWhenAbsent)
                               .required("bot_ids", static_cast<std::vector<std::string> Chat::*>(&ChatMeta::bot_ids))
                               .optional("owner_bot_id", static_cast<OS>(&ChatMeta::owner_bot_id))
                               .defaulted("is_pinned", static_cast<bool Chat::*>(&ChatMeta::is_pinned))
                               .required("created_at", static_cast<double Chat::*>(&ChatMeta::created_at))
                               .defaulted("unread_count", &Chat::unread_count)
                               .optional("usage", &Chat::usage)
                               .defaulted("compactions", &Chat::compactions, Emit::WhenNonEmpty));
  return spec;
}

void Chat::record_usage(const ReplyUsage& reply, std::uint64_t context_window, const std::string& model, double now) {
  // Usage stays absent until the first reply, which starts from zeroed figures.
  if (!usage) usage = ChatUsage{};
  ChatUsage& u = *usage;
  // The context size is replaced, not summed, as it describes the latest reply. A reported total
  // wins; with total 0, input 100, output 20, cache read 300 and cache write 50 it becomes 470.
  u.context_tokens =
      reply.total != 0 ? reply.total : reply.input + reply.output + reply.cache_read + reply.cache_write;
  u.context_window = context_window;
  // Input here includes cached tokens: the same reply adds 450. Its 300 cache reads are also
  // counted in cache_read_tokens, so adding the two fields would count them twice.
  u.input_tokens += reply.input + reply.cache_write + reply.cache_read;
  u.output_tokens += reply.output;
  u.cache_read_tokens += reply.cache_read;
  u.cost_usd += reply.cost;
  // Counts calls, so a reply with all-zero counts still adds a turn. Recording the same reply
  // twice would double its share of the sums.
  u.turns += 1;
  u.model = model;
  u.updated_at = now;
}

void Chat::store_compaction(Compaction compaction) {
  // Erasing comes first because the comparison reads compaction.bot_id, which the move below gives
  // away. With entries for bots A and B, storing a new one for A leaves B, then A.
  std::erase_if(compactions, [&](const Compaction& c) { return c.bot_id == compaction.bot_id; });
  compactions.push_back(std::move(compaction));
}

}  // namespace tavrin::model
