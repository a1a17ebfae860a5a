/*
 * Keeps sync going by running sessions in an endless loop and choosing after each one how to go
 * on. An exception from a session is turned into a RelayError, and its status picks the step: a
 * 401 signs in again, a 410 is checked with a fresh sign-in before the keys are set aside, and a
 * 426 waits for the long fixed delay. The failure count and the sign-in flag live across rounds,
 * while the wake counters of App decide whether a wait is skipped or cut short. Cancellation is
 * passed on, not retried.
 */
#include "cli/sync/task.hpp"

#include <sodium.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "cli/app/app.hpp"
#include "cli/config/config.hpp"
#include "cli/relay/relay.hpp"
#include "cli/sync/presence.hpp"
#include "cli/sync/session.hpp"
#include "platform/beneath.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace fs = std::filesystem;
namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::Task;

namespace {

constexpr const char* kTaskTarget = "tavrin::sync";

// Up to a second more on each back-off, so that Devices cut off by the same
// outage do not all come back in the same instant.
std::chrono::milliseconds jitter() {
  // One generator per thread needs no lock, and a seed from the system's randomness makes it
  // unlikely that two Devices draw the same delays.
  thread_local std::mt19937_64 generator([] {
    std::uint64_t seed = 0;
    randombytes_buf(&seed, sizeof seed);
    return seed;
  }());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 999)(generator));
}

// Asio reports a cancelled operation with this code. The caller rethrows it, since counting it as
// a failure would start another session after a cancel.
bool is_cancellation(const boost::system::system_error& e) {
  return e.code() == boost::asio::error::operation_aborted;
}

// A 410 can also come from a single route (a group delete, say) while the
// machine itself is in good standing; only a fresh sign-in or socket
// upgrade answered 410 shows that this machine was revoked.
Task<bool> revocation_confirmed(app::App& app) {
  const auto relay = app.relay_url();
  const auto file = app.machine_file();
  // Without a relay URL or a machine there is nothing to sign in with, so the revocation counts as
  // unconfirmed and the keys stay in place.
  if (!relay || !file) co_return false;
  const auto machine = file->machine();
  if (!machine) co_return false;
  // Dropped first, so that the answer below comes from a new sign-in and not from a token obtained
  // earlier.
  app.relay().forget_token();
  try {
    const std::string token = co_await app.relay().token(*relay, *machine);
    auto socket = co_await app.relay().sync_socket(*relay, token);
    socket.abort();
  } catch (const RelayError& e) {
    // Any other refusal proves nothing about this machine; the caller then backs off as after an
    // ordinary failure.
    co_return e.status() == 410;
  }
  co_return false;
}

// Leaves a revoked identity; false when it could not be left, so that the
// caller backs off instead of asking the relay again at once.
bool leave_revoked_identity(app::App& app) {
  log::warn(kTaskTarget, "this Device was unpaired; forgetting the identity");
  // The files are moved before the app forgets the identity: when the move fails, the identity in
  // use is left as it was.
  auto aside = set_keys_aside(app.config().home, config::now_unix());
  if (!aside) {
    log::error(kTaskTarget, "forgetting the identity", {{"error", aside.message()}});
    return false;
  }
  if (auto forgot = app.forget_identity(); !forgot) {
    log::error(kTaskTarget, "forgetting the identity", {{"error", forgot.message()}});
    return false;
  }
  return true;
}

}  // namespace

// One failure gives 2 s, two give 4 s, and from the fifth on it stays at 32 s, because the
// exponent is capped at 5.
std::chrono::seconds backoff_delay(std::uint32_t failures, bool update_required) {
  if (update_required) return kUpdateRequiredDelay;
  return std::chrono::seconds(std::int64_t(1) << std::min(failures, kMaxBackoffExponent));
}

tavrin_platform::Result<fs::path> set_keys_aside(const fs::path& home, std::int64_t unix_seconds) {
  std::error_code ec;
  fs::path dir = home / ("revoked-" + std::to_string(unix_seconds));
  // A second call within the same second must not reuse the directory: after "revoked-1000" come
  // "revoked-1000-2" and "revoked-1000-3". The link itself is examined, so a dangling one also
  // counts as taken.
  for (int n = 2; fs::exists(fs::symlink_status(dir, ec)); ++n)
    dir = home / ("revoked-" + std::to_string(unix_seconds) + "-" + std::to_string(n));
  auto top = tavrin_platform::beneath::Dir::open_root(home, false);
  if (!top) return top.error();
  // Made beneath the data directory: a link planted under the new name is
  // refused, never followed with the keys.
  auto aside = config::open_private_dir(home, dir);
  if (!aside) return aside.error();
  if (auto narrowed = aside->set_mode(0700); !narrowed) return narrowed.error();
  for (const char* name : {"identity.json", "machine.json"}) {
    const fs::path from = home / name;
    // A missing file is skipped and not an error, so a call after a partial move can still take
    // what is left.
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    // Both names are resolved against the opened directories, so replacing a path in the meantime
    // cannot redirect the move.
    if (::renameat(top->fd(), name, aside->fd(), name) != 0)
      return tavrin_platform::Error{"moving " + from.string() + " aside: " + std::strerror(errno)};
  }
  return dir;
}

Task<void> run(std::shared_ptr<app::App> app) { co_await run(std::move(app), real_timing()); }

Task<void> run(std::shared_ptr<app::App> app, std::shared_ptr<Timing> timing) {
  std::uint32_t failures = 0;
  bool signed_in_again = false;
  for (;;) {
    const std::uint64_t wakes_before = app->wake_count();
    // The failure is carried out of the handlers because C++ allows no co_await inside a catch
    // block, and the steps below need it.
    std::optional<RelayError> failure;
    try {
      co_await session(*app, timing);
    } catch (const RelayError& e) {
      failure = e;
    } catch (const tavrin_platform::Cancelled&) {
      throw;
    } catch (const boost::system::system_error& e) {
      if (is_cancellation(e)) throw;
      failure.emplace(e.what());
    } catch (const std::exception& e) {
      failure.emplace(e.what());
    }
    if (!failure) {
      failures = 0;
      signed_in_again = false;
      continue;
    }
    const auto status = failure->status();
    const bool had_connected = disconnected(*app);
    // The flag survives only a 401 from a session that had not connected. The first such 401 signs
    // in again at once, the next one in a row falls through to the back-off, and any other outcome
    // earns a new immediate try.
    if (!(status == 401 && !had_connected)) signed_in_again = false;
    if (status == 401) app->relay().forget_token();
    if (status == 410) {
      const bool revoked = co_await revocation_confirmed(*app);
      if (revoked && leave_revoked_identity(*app)) {
        failures = 0;
        continue;
      }
    }
    const bool update_required = status == 426;
    if (update_required) {
      // The exchange returns the old value, so the status is emitted when the flag turns on and
      // not again at each later 426.
      if (!app->relay_update_required().exchange(true)) app->emit_relay_status();
    } else if (status != 401 && !had_connected) {
      // Reported only when the session never connected; the loss of a working connection is
      // retried without showing a problem.
      events::RelayProblem problem;
      problem.message = failure->message();
      problem.unknown_machine = status == 404 && !app->is_identity_device();
      app->relay_failed(std::move(problem));
    }
    if (status == 401 && !signed_in_again) {
      signed_in_again = true;
      log::info(kTaskTarget, "relay; signing in again", {{"error", failure->message()}});
      continue;
    }
    // Read before the wake count is compared, so that a wake arriving after the comparison still
    // ends the pause below.
    const std::uint64_t generation = app->sync_generation();
    if (app->wake_count() != wakes_before) {
      log::info(kTaskTarget, "relay; connecting again after a wake", {{"error", failure->message()}});
      continue;
    }
    // Stops at the maximum; wrapping round to 0 would bring the delay back down to 1 s.
    if (failures < std::numeric_limits<std::uint32_t>::max()) ++failures;
    const auto delay = backoff_delay(failures, update_required);
    log::warn(kTaskTarget, "relay", {{"error", failure->message()}, {"retry_in", std::to_string(delay.count())}});
    auto pause = timing->sleep_for(delay + jitter());
    // Whichever comes first ends the wait, and both lead to the next session, so the result is
    // dropped.
    auto wake = woken_after(*app, generation);
    (void)co_await tavrin_platform::first_woken(std::move(pause), std::move(wake));
  }
}

Task<void> flush_outbox_once(std::shared_ptr<app::App> app, tavrin_platform::Clock::duration limit) {
  if (!app->relay_url()) co_return;
  // The loop does not end by itself, so this takes the whole limit even if the outbox empties
  // early. That is why a missing relay URL is checked beforehand.
  auto once = run(std::move(app));
  (void)co_await tavrin_platform::with_timeout(limit, std::move(once));
}

}  // namespace tavrin::sync
