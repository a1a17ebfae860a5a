// Cheap token estimates of conversation entries: a byte count divided by
// four, so that the owner can ask before every turn whether the context
// still fits, without a tokenizer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "agent/types.hpp"

namespace tavrin_agent::estimate {

struct ContextEstimate {
  std::uint64_t tokens = 0;          // the whole context
  std::uint64_t usage_tokens = 0;    // reported by the anchoring reply; 0 without one
  std::uint64_t trailing_tokens = 0;  // estimated for the entries after the anchor (all without one)
  std::optional<std::size_t> last_usage_index;  // the anchoring assistant reply
  friend bool operator==(const ContextEstimate&, const ContextEstimate&) = default;
};

// The UTF-8 bytes an entry puts in front of a model, divided by 4 and
// rounded up; an image counts as 4800 bytes.
std::uint64_t estimate_message_tokens(const types::AgentMessage& message);

// Anchors on the newest successful reply that reported its usage (its
// count is exact) and estimates only what came after it.
ContextEstimate estimate_context_tokens(std::span<const types::AgentMessage> messages);

}  // namespace tavrin_agent::estimate
