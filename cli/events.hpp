// Local events for the app: {"event": name, "data": {...}}. Only the
// variants that the records build so far.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/json.hpp"
#include "platform/record.hpp"

namespace tavrin::events {

struct JobRetry {
  std::string chat_id;
  std::string bot_id;
  std::uint32_t attempt = 0;
  std::uint32_t max_attempts = 0;
  std::uint64_t delay_ms = 0;
  std::string error;
  bool operator==(const JobRetry&) const = default;
  static const tavrin_platform::record::Spec<JobRetry>& record_spec();
};

struct JobThinking {
  std::string chat_id;
  std::string bot_id;
  bool operator==(const JobThinking&) const = default;
  static const tavrin_platform::record::Spec<JobThinking>& record_spec();
};

struct Event {
  std::variant<JobRetry, JobThinking> value;

  // "job.retry", "job.thinking".
  std::string name() const;
  // Compact text, "event" then "data" with its keys in declared order.
  std::string to_text() const;
  // An in-memory value (keys sorted).
  tavrin_platform::Json to_value() const;

  bool operator==(const Event&) const = default;
};

}  // namespace tavrin::events
