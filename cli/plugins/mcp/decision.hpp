// The answer to a permission question, and the timer its wait runs on.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/task.hpp"

namespace tavrin::plugins::mcp {

class Decision {
 public:
  enum Value { Allow, Always, Deny, Expired, Dismissed };
  // Deny when nothing else is known: a question never ends in a yes by default.
  constexpr Decision() : value_(Deny) {}
  constexpr Decision(Value v) : value_(v) {}  // NOLINT: a decision is its value
  constexpr operator Value() const { return value_; }

  // Only the words a user may answer with, matched exactly.
  static std::optional<Decision> parse(std::string_view text);
  // The word written on the question once it has ended.
  std::string_view word() const;

 private:
  Value value_;
};

// Completes once `wait` has passed. Empty means the runtime's steady clock;
// tests put in a timer they advance themselves.
using QuestionTimer = std::function<tavrin_platform::Task<void>(std::chrono::seconds wait)>;

}  // namespace tavrin::plugins::mcp
