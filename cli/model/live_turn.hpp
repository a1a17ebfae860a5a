// The turns running on a Device as the other Devices see them, and the
// machine blob in which a Device publishes itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/record.hpp"
#include "cli/model/device.hpp"

namespace tavrin::model {

// Exactly one of the nested types is held at a time; the record table in the .cpp gives each its
// word under "kind".
struct JobActivity {
  struct Thinking {
    bool operator==(const Thinking&) const = default;
    static const tavrin_platform::record::Spec<Thinking>& record_spec();
  };
  struct Retry {
    std::uint32_t attempt = 0;
    std::uint32_t max_attempts = 0;
    std::uint64_t delay_ms = 0;
    std::string error;
    bool operator==(const Retry&) const = default;
    static const tavrin_platform::record::Spec<Retry>& record_spec();
  };
  // Thinking comes first, so a default-constructed JobActivity holds it. A new alternative needs
  // an entry in the union table too.
  std::variant<Thinking, Retry> value;

  bool operator==(const JobActivity&) const = default;
  static const tavrin_platform::record::Union<JobActivity>& record_spec();
};

struct LiveTurn {
  std::string job_id;
  std::string chat_id;
  std::string bot_id;
  std::optional<std::string> routine_id;
  // Unset is distinct from Thinking: a turn without an activity does not compare equal to one that
  // is thinking.
  std::optional<JobActivity> activity;

  bool operator==(const LiveTurn&) const = default;
  static const tavrin_platform::record::Spec<LiveTurn>& record_spec();
};

struct MachineBlob {
  Device device;
  // Order counts in the comparison below: the same turns in another order make the blobs unequal.
  std::vector<LiveTurn> turns;

  bool operator==(const MachineBlob&) const = default;
  static const tavrin_platform::record::Spec<MachineBlob>& record_spec();
};

}  // namespace tavrin::model
