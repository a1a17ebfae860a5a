// Retrying failed replies: the loop's retry policy with its back-off rule,
// and the classifiers over the error text of a failed reply.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/types.hpp"

namespace re2 {
class RE2;
}

namespace tavrin_agent::retry {

struct RetryPolicy {
  std::optional<std::uint64_t> max_delay_ms;  // cap of one wait; absent = 60000
  std::uint64_t base_delay_ms = 1000;
  std::uint32_t max_attempts = 3;  // retries, the first request not counted
  bool enabled = true;

  // base × 2^(attempt−1), saturating, capped (attempt 0 counts as 1).
  std::uint64_t delay_ms(std::uint32_t attempt) const;
  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

inline constexpr std::uint64_t kDefaultMaxDelayMs = 60000;

// Joins the alternatives with "|" and compiles them case-insensitively.
std::unique_ptr<re2::RE2> pattern(const std::vector<std::string_view>& alternatives);

// Whether a failed (or suspicious) reply means the conversation no longer
// fits the model's context window.
bool is_context_overflow(const types::AssistantMessage& reply, std::optional<std::uint64_t> context_window);

// Whether a failed reply is worth another attempt.
bool is_retryable_assistant_error(const types::AssistantMessage& reply);

}  // namespace tavrin_agent::retry
