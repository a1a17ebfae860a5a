// Records of the application state that the local store persists: a blob
// waiting for upload to the relay and a job sent to another Device's Runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app {

// The relay slot a blob occupies: a newer blob of the same slot replaces the
// older one on the relay (and in the outbox before upload).
struct OutboxSlot {
  std::string name;
  bool keep_first = false;

  bool operator==(const OutboxSlot&) const = default;
};

// One sealed or encrypted blob waiting for upload to the relay.
struct OutboxItem {
  std::string id;    // the blob's relay id
  std::string kind;  // the relay blob kind
  std::vector<std::uint8_t> ciphertext;
  std::optional<std::string> recipient;  // machine public key of the one addressee
  std::optional<OutboxSlot> slot;
  std::optional<std::string> group_name;  // relay group; chat blobs use relay_name(chat id)

  bool operator==(const OutboxItem&) const = default;
};

// A job this Device sent to another Device's Runner and still awaits.
struct SentJob {
  std::string id;
  std::string chat_id;
  std::string bot_id;
  std::optional<std::string> routine_id;
  std::string runner_id;
  double sent_at = 0;  // Unix seconds

  bool operator==(const SentJob&) const = default;
};

}  // namespace tavrin::app
