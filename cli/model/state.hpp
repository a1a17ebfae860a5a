// The roster and relay bookkeeping kept in memory and saved to the local
// store after every change.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/model/auto_review.hpp"
#include "cli/model/bot.hpp"
#include "cli/model/chat.hpp"
#include "cli/model/device.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/routine.hpp"

namespace tavrin::app {

struct State {
  // Each list in display order.
  std::vector<model::Device> devices;
  std::vector<model::Bot> bots;
  std::vector<model::Chat> chats;
  std::vector<model::Routine> routines;
  model::AutoReview auto_review;  // enabled with no rules by default

  std::int64_t last_seq = 0;                     // relay sequence number pulled so far
  std::optional<std::string> machine_blob_hash;  // change key of the last published machine blob
  bool credentials_uploaded = false;
  std::vector<std::string> group_deletes;  // relay groups still to delete, in queue order
  std::vector<std::string> blob_deletes;   // relay blobs still to delete, in queue order
  std::vector<std::string> applied_blobs;  // newest last, at most 2000
  std::map<std::string, std::int64_t> device_seen;                   // whole Unix seconds
  std::map<std::string, std::vector<model::LiveTurn>> device_turns;  // other Devices' live turns

  // Not persisted.
  std::set<std::string> online;         // other Devices the relay lists as online now
  std::set<std::string> listed_online;  // `online` as of the last full presence listing
};

// Only the fields the metadata row saves (Auto-review, last seq, machine
// blob hash, credentials flag).
State metadata_of(const State& state);

// Only the fields a lone queued item's transaction saves with it
// (LocalStore::queue_outbox_with_state): the metadata, Devices and chats.
// The rest, 2000 applied ids among it, is not copied for each streamed
// publication.
State outbox_item_state(const State& state);

}  // namespace tavrin::app
