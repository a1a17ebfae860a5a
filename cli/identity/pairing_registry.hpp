// The pairings this Device holds open, by nonce, and the join it is making,
// kept in the App's slot for pairing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "cli/model/keys.hpp"
#include "platform/cancel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::pairing {

// The state of a pairing this Device holds open, tagged by "state".
struct PairingStatus {
  struct Waiting {};
  struct Completed {
    tavrin_platform::Json device;
  };
  struct Failed {
    std::string error;
  };
  std::variant<Waiting, Completed, Failed> value;
  tavrin_platform::Json to_json() const;
};

struct PendingPairing {
  std::optional<keys::BoxSecret> ephemeral;
  PairingStatus status;
  tavrin_platform::CancellationToken cancel;
};

struct Registry {
  std::mutex pending_mu;
  std::unordered_map<std::string, PendingPairing> pending;
  std::mutex wait_mu;
  std::optional<tavrin_platform::CancellationToken> wait;  // the join in progress
};

Registry& registry(app::App& app);
tavrin_platform::Result<void> install(app::App& app);

}  // namespace tavrin::pairing
