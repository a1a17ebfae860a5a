// One connection of this Device to its relay: sign-in, the sync socket,
// and passes that publish the machine blob, upload the outbox oldest
// first, drain the queued deletes, refresh presence, pull, offer the
// credentials and announce the live turns, each pass followed by a wait for
// a frame of the relay or a wake.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "cli/sync/timing.hpp"
#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

inline constexpr std::chrono::seconds kMachinePoll{2};
inline constexpr std::chrono::seconds kNoRelayWait{5};
inline constexpr std::chrono::seconds kSilenceLimit{70};
inline constexpr std::chrono::seconds kWakePingLimit{10};
inline constexpr std::chrono::seconds kBusyPause{1};
// Items the drain reads from the queue at once, and the ciphertext they may
// carry in all (past the first): the queue is read, and the sent items
// removed, once per batch rather than once per item.
inline constexpr std::size_t kOutboxBatchItems = 128;
inline constexpr std::size_t kOutboxBatchBytes = std::size_t(4) << 20;
// Uploads of a batch handed to the HTTP client behind the one the drain
// waits for, so that the next one is on its way when the relay answers.
// Enough that the connection stays busy while the drain's thread waits
// many round trips for a core on a loaded machine: the client sends each
// the moment the one before it was taken, whoever runs.
inline constexpr std::size_t kOutboxUploadsAhead = 32;

// Runs one session. Returns when there is nothing to do yet (no
// machine.json: after 2 s; no relay URL: after 5 s or a wake) and when
// machine.json or the relay URL changed under a connection; throws
// relay::RelayError on every failure. Nothing queued is lost either way.
tavrin_platform::Task<void> session(app::App& app, std::shared_ptr<Timing> timing = real_timing());

// Uploads the outbox, oldest item first, one request per item (each sent
// once the relay took the one before), and removes the items the relay
// took in batches, each in the transaction that saves the State's
// metadata. A 429 is asked again after 1 s; a refusal for good
// (another 4xx but 401) drops the item with a warning; anything else is
// thrown (relay::RelayError, or Cancelled once `cancel` fired) and leaves
// that item and those after it queued.
tavrin_platform::Task<void> drain_outbox(app::App& app, std::string relay, std::string token, Timing& timing,
                                         tavrin_platform::CancellationToken cancel = {});

// True at the first sync wake after `generation` was read from
// App::sync_generation, also when that wake came before the call; false,
// without throwing, when cancelled first.
tavrin_platform::Task<bool> woken_after(app::App& app, std::uint64_t generation);

// Whether traffic to the relay travels in the clear to another machine:
// not https, and a host other than loopback.
bool unencrypted_remote(const std::string& relay);

}  // namespace tavrin::sync
