// Auto-review settings and the roster blob that carries the shared roster
// between Devices.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/routine.hpp"

namespace tavrin::model {

struct AutoReviewRule {
  std::string id;
  std::string text;
  std::string behavior;
  std::optional<std::string> tool;
  bool operator==(const AutoReviewRule&) const = default;
  static const tavrin_platform::record::Spec<AutoReviewRule>& record_spec();
};

struct AutoReview {
  bool is_enabled = true;
  std::vector<AutoReviewRule> rules;

  // The first rule for the plugin tool "{plugin}/{tool}", compared byte
  // for byte; none when no rule names it.
  std::optional<AutoReviewRule> rule_for(const std::string& plugin, const std::string& tool) const;
  // Appends a rule after removing the ones it replaces: those for the same
  // tool, or tool-less ones with the same text ignoring ASCII case.
  void add_rule(AutoReviewRule rule);

  bool operator==(const AutoReview&) const = default;
  static const tavrin_platform::record::Spec<AutoReview>& record_spec();
};

struct RosterBlob {
  std::vector<Bot> bots;
  std::vector<ChatMeta> chats;
  std::vector<Routine> routines;
  AutoReview auto_review;
  double updated_at = 0;
  bool operator==(const RosterBlob&) const = default;
  static const tavrin_platform::record::Spec<RosterBlob>& record_spec();
};

}  // namespace tavrin::model
