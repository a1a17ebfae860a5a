// The long-lived sync task: sessions one after another for as long as the
// process lives, each ending turned into the next step (at once, a fresh
// sign-in, forgetting a revoked identity, waiting for a newer client, or
// an exponential back-off that a wake cuts short), and the relay problem
// the app shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "cli/sync/timing.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

inline constexpr std::chrono::seconds kUpdateRequiredDelay{900};
inline constexpr std::uint32_t kMaxBackoffExponent = 5;
inline constexpr std::chrono::seconds kFlushLimit{8};

// Never returns (until cancelled).
tavrin_platform::Task<void> run(std::shared_ptr<app::App> app);
tavrin_platform::Task<void> run(std::shared_ptr<app::App> app, std::shared_ptr<Timing> timing);

// The back-off before the next session after `failures` failed ones in a
// row (at least 1), without the jitter.
std::chrono::seconds backoff_delay(std::uint32_t failures, bool update_required);

// Runs the task for at most `limit` and gives up quietly: what it reached
// (sign-in, uploads, the pull) stays done, the rest stays queued for the
// next `serve`. Returns at once without a relay URL.
tavrin_platform::Task<void> flush_outbox_once(std::shared_ptr<app::App> app,
                                              tavrin_platform::Clock::duration limit = kFlushLimit);

// Moves identity.json and machine.json of a revoked Device into
// `<home>/revoked-<unix seconds>/` (owner-only), so that the identity is
// left without destroying its only copy of the master secret.
tavrin_platform::Result<std::filesystem::path> set_keys_aside(const std::filesystem::path& home,
                                                              std::int64_t unix_seconds);

}  // namespace tavrin::sync
