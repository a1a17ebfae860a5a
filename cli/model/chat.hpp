// Chats: the shared metadata every Device agrees on, and the record each
// Device keeps for itself with its unread count, usage and compactions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.hpp"

namespace tavrin::model {

struct ChatMeta {
  std::string id;
  std::string kind;
  std::optional<std::string> title;
  std::vector<std::string> bot_ids;
  std::optional<std::string> owner_bot_id;
  bool is_pinned = false;
  double created_at = 0;

  bool operator==(const ChatMeta&) const = default;
  static const tavrin_platform::record::Spec<ChatMeta>& record_spec();
};

struct ChatUsage {
  std::uint64_t context_tokens = 0;
  std::uint64_t context_window = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  double cost_usd = 0;
  std::uint64_t turns = 0;
  std::string model;
  double updated_at = 0;

  bool operator==(const ChatUsage&) const = default;
  static const tavrin_platform::record::Spec<ChatUsage>& record_spec();
};

struct Compaction {
  std::string bot_id;
  std::string summary;
  std::string after_message_id;
  std::uint64_t tokens_before = 0;
  double created_at = 0;

  bool operator==(const Compaction&) const = default;
  static const tavrin_platform::record::Spec<Compaction>& record_spec();
};

// The token counts of one finished model reply.
struct ReplyUsage {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t cache_read = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t total = 0;
  double cost = 0;
};

// The meta keys flattened at the top level, then the local fields.
struct Chat : ChatMeta {
  std::uint32_t unread_count = 0;
  std::optional<ChatUsage> usage;
  std::vector<Compaction> compactions;

  ChatMeta meta() const { return *this; }

  // Adds one model reply to the usage figures (timestamped `now`).
  void record_usage(const ReplyUsage& reply, std::uint64_t context_window, const std::string& model, double now);
  // Keeps at most one compaction per bot: the newest, at the end.
  void store_compaction(Compaction compaction);

  bool operator==(const Chat&) const = default;
  static const tavrin_platform::record::Spec<Chat>& record_spec();
};

}  // namespace tavrin::model
