// A routine: a prompt a bot runs on a schedule in its direct chat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/record.hpp"

namespace tavrin::model {

struct Routine {
  std::string id;
  std::string bot_id;
  std::string name;
  std::string prompt;
  std::string schedule;
  bool is_enabled = false;
  double enabled_at = 0;
  std::optional<double> last_run_at;
  std::optional<std::string> last_outcome;
  std::optional<std::string> paused_reason;
  double created_at = 0;

  // When the routine is next due, in whole Unix seconds; none when it is
  // off, its schedule does not parse, or no run comes within the horizon.
  std::optional<std::int64_t> next_run_at() const;

  bool operator==(const Routine&) const = default;
  static const tavrin_platform::record::Spec<Routine>& record_spec();
};

}  // namespace tavrin::model
