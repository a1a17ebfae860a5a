/*
 * Turns conversation entries into token estimates by summing the bytes of their parts and dividing
 * by four. estimate_message_tokens picks the byte counter by the entry's kind, and
 * estimate_context_tokens adds such estimates to the usage a past reply reported, so that just the
 * entries after that reply are guessed. Results depend on the arguments alone; nothing is kept
 * between calls.
 */
#include "agent/estimate.hpp"

#include <type_traits>
#include <variant>

#include "platform/json.hpp"

namespace tavrin_agent::estimate {

namespace {

// What an image is taken to cost, in bytes (1200 tokens).
constexpr std::uint64_t kImageBytes = 4800;

std::uint64_t content_bytes(const std::vector<types::ContentPart>& content) {
  std::uint64_t n = 0;
  for (const auto& part : content) {
    if (auto* t = part.get_if<types::ContentText>()) {
      n += t->text.size();
    } else {
      n += kImageBytes;
    }
  }
  return n;
}

std::uint64_t assistant_bytes(const types::AssistantMessage& m) {
  std::uint64_t n = 0;
  for (const auto& part : m.parts) {
    std::visit(
        [&](const auto& p) {
          using P = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<P, types::TextPart> || std::is_same_v<P, types::ThinkingPart>) {
            n += p.text.size();
          } else if constexpr (std::is_same_v<P, types::ToolCall>) {
            // Arguments are held as parsed JSON, so they are serialised here just to learn their
            // compact size.
            n += p.name.size() + tavrin_platform::to_compact(p.arguments).size();
          } else {
            n += tavrin_platform::to_compact(p.block).size();
          }
        },
        part.value);
  }
  return n;
}

// Tokens the reply's usage reports, 0 when it reported none.
std::uint64_t reported_tokens(const types::Usage& u) {
  // A reported total wins over the parts; the sum of the four counters is the fallback.
  if (u.total_tokens != 0) return u.total_tokens;
  return u.input_tokens + u.output_tokens + u.cache_read_tokens + u.cache_write_tokens;
}

std::uint64_t timestamp_of(const types::AgentMessage& m) {
  return std::visit([](const auto& v) { return v.timestamp; }, m.value);
}

bool counts_as_anchor(types::StopReason r) {
  return r == types::StopReason::Stop || r == types::StopReason::Length || r == types::StopReason::ToolUse;
}

}  // namespace

std::uint64_t estimate_message_tokens(const types::AgentMessage& message) {
  std::uint64_t bytes = std::visit(
      [](const auto& m) -> std::uint64_t {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, types::UserMessage> || std::is_same_v<M, types::ToolResultMessage>) {
          return content_bytes(m.content);
        } else if constexpr (std::is_same_v<M, types::AssistantMessage>) {
          return assistant_bytes(m);
        } else {
          return tavrin_platform::to_compact(m.data).size();
        }
      },
      message.value);
  // Rounds up without adding to `bytes` first: 8 bytes give 2, 9 bytes give 2 + 1 = 3, and 0 stays
  // 0.
  return bytes / 4 + (bytes % 4 != 0 ? 1 : 0);
}

ContextEstimate estimate_context_tokens(std::span<const types::AgentMessage> messages) {
  std::optional<std::size_t> anchor;
  std::uint64_t anchor_tokens = 0;
  std::uint64_t newest = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::uint64_t ts = timestamp_of(messages[i]);
    // A reply older than an entry before it cannot be the anchor; an equal timestamp still can.
    // With timestamps 10, 20, 15, a reply at 15 is passed over because `newest` is already 20.
    if (auto* a = messages[i].get_if<types::AssistantMessage>(); a && ts >= newest && counts_as_anchor(a->stop_reason)) {
      if (std::uint64_t reported = reported_tokens(a->usage); reported != 0) {
        anchor = i;
        anchor_tokens = reported;
      }
    }
    if (ts > newest) newest = ts;
  }
  ContextEstimate out;
  // The anchor itself is excluded, since its reported usage already stands for everything up to
  // it.
  const std::size_t from = anchor ? *anchor + 1 : 0;
  for (std::size_t i = from; i < messages.size(); ++i) out.trailing_tokens += estimate_message_tokens(messages[i]);
  out.usage_tokens = anchor ? anchor_tokens : 0;
  out.tokens = out.usage_tokens + out.trailing_tokens;
  out.last_usage_index = anchor;
  return out;
}

}  // namespace tavrin_agent::estimate
