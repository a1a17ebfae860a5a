// A turn handed to a bot's Runner, its result and its cancellation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/record.hpp"

namespace tavrin::model {

struct SetupPlugin {
  std::string id;
  std::string name;
  std::string description;
  bool operator==(const SetupPlugin&) const = default;
  static const tavrin_platform::record::Spec<SetupPlugin>& record_spec();
};

struct TemplateSetup {
  std::string template_name;  // JSON key "template"
  std::vector<SetupPlugin> plugins;
  std::vector<std::string> routines;
  std::vector<std::string> memory;
  bool operator==(const TemplateSetup&) const = default;
  static const tavrin_platform::record::Spec<TemplateSetup>& record_spec();
};

struct Job {
  std::string id;
  std::string chat_id;
  std::string bot_id;
  std::string kind;
  std::string trigger_message_id;
  std::optional<std::string> routine_id;
  std::string requested_by;
  std::optional<std::string> from_bot_id;
  std::uint32_t hops = 0;
  std::uint32_t round = 0;
  bool is_winding_down = false;
  std::optional<TemplateSetup> setup;
  double created_at = 0;
  bool operator==(const Job&) const = default;
  static const tavrin_platform::record::Spec<Job>& record_spec();
};

struct JobResult {
  std::string job_id;
  std::string chat_id;
  std::string bot_id;
  std::string outcome;
  bool operator==(const JobResult&) const = default;
  static const tavrin_platform::record::Spec<JobResult>& record_spec();
};

struct JobCancel {
  std::string job_id;
  bool operator==(const JobCancel&) const = default;
  static const tavrin_platform::record::Spec<JobCancel>& record_spec();
};

// The outcome index a waiting Device takes from a result's word: 0 "sent",
// 1 "pass", 2 for every other text.
int outcome_index(const std::string& word);

}  // namespace tavrin::model
