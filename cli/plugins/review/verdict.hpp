// The review model's answer, read apart from the call that fetched it: a
// JSON object, possibly inside other text, with "verdict" ("allow" or
// "ask"), "reason" and, when asked for, "rule".
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::plugins::review {

struct Verdict {
  bool allow = false;
  std::string reason;
  std::optional<std::string> rule;
  bool operator==(const Verdict&) const = default;
};

// None when the reply holds no object with a "verdict" of either word.
std::optional<Verdict> parse_verdict(std::string_view reply);
// A suggested rule on one line, its final stops dropped; none when that
// leaves nothing or more than 200 characters.
std::optional<std::string> rule_text(std::string_view text);

}  // namespace tavrin::plugins::review
