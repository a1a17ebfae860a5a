/*
 * Keeps the roster state's view of which Devices exist and are online in step with the relay. A
 * refresh overwrites `online` from the machine list and copies it to `listed_online`, which
 * decides whose live turns survive. Losing the relay clears `online` alone, so those turns outlast
 * a dropped connection. Unpairing asks the relay first and edits the state only once the machine
 * is gone there.
 */
#include "cli/sync/presence.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/relay/relay.hpp"
#include "cli/relay_io/registration.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;
using relay::RelayError;
using tavrin_platform::Task;

namespace {
constexpr const char* kPresenceTarget = "tavrin::sync";

// One flag per Device in roster order. An online id without a Device leaves no trace, so comparing
// two results tells whether the visible roster changed.
std::vector<bool> online_flags(const app::State& s) {
  std::vector<bool> out;
  out.reserve(s.devices.size());
  for (const auto& d : s.devices) out.push_back(s.online.count(d.id) > 0);
  return out;
}
}  // namespace

bool online(const app::State& state, const std::string& id) { return state.online.count(id) > 0; }

Task<void> refresh_presence(app::App& app, std::string relay, std::string token,
                            tavrin_platform::CancellationToken cancel) {
  auto listed = co_await app.relay().machines(relay, token, cancel);
  const std::vector<relay::MachineIn>& machines = listed.first;
  // Empty when this Device has no id; otherwise `kept` below spares its own entry even if the
  // relay does not list it.
  const std::string me = app.this_device_id().value_or("");

  bool removed = false;
  bool flags_changed = false;
  std::vector<std::string> gone_turns;
  app.with_state([&](app::State& s) {
    const auto before = online_flags(s);
    std::set<std::string> now_online;
    std::set<std::string> known;
    for (const auto& m : machines) {
      known.insert(m.machine_pubkey);
      if (m.online) now_online.insert(m.machine_pubkey);
    }
    s.online = now_online;
    for (const auto& m : machines) {
      s.device_seen[m.machine_pubkey] = m.last_seen;
      auto d = std::find_if(s.devices.begin(), s.devices.end(),
                            [&](const model::Device& x) { return x.id == m.machine_pubkey; });
      // Fills a gap only: a box key already held is not replaced by what the relay reports.
      if (d != s.devices.end() && d->box_pubkey.empty()) d->box_pubkey = m.box_pubkey;
    }
    const auto kept = [&](const std::string& id) { return id == me || known.count(id) > 0; };
    const std::size_t count = s.devices.size();
    std::erase_if(s.devices, [&](const model::Device& d) { return !kept(d.id); });
    removed = s.devices.size() != count;
    if (removed) std::erase_if(s.device_seen, [&](const auto& p) { return !kept(p.first); });
    s.listed_online = s.online;
    flags_changed = online_flags(s) != before;
  });

  // A removal is saved as well as announced, a change of flags only announced; new last-seen times
  // alone cause neither.
  if (removed) {
    app.save_state();
    app.emit_roster_summary();
  } else if (flags_changed) {
    app.emit_roster_summary();
  }

  app.with_state([&](app::State& s) {
    for (auto it = s.device_turns.begin(); it != s.device_turns.end();) {
      // Tested against `listed_online` because `disconnected` clears `online`, and doing so
      // between the two `with_state` calls would otherwise drop the turns of Devices just listed
      // as online.
      if (s.listed_online.count(it->first) == 0) {
        gone_turns.push_back(it->first);
        it = s.device_turns.erase(it);
      } else {
        ++it;
      }
    }
  });
  for (const auto& id : gone_turns) {
    try {
      app.store().set_device_turns(id, {});
    } catch (const std::exception& e) {
      log::error(kPresenceTarget, "dropping another Device's turns", {{"error", e.what()}});
    }
  }
}

bool disconnected(app::App& app) {
  // `exchange` yields the old value, so a repeated call emits no second status.
  const bool was = app.relay_connected().exchange(false);
  if (was) app.emit_relay_status();
  const bool had = app.with_state([](app::State& s) {
    const bool any = !s.online.empty();
    s.online.clear();
    return any;
  });
  if (had && !app.is_quiet()) app.emit_roster_summary();
  return was;
}

Task<tavrin_platform::Result<void>> unpair_device(app::App& app, std::string id) {
  auto relay = app.relay_url();
  if (!relay) co_return tavrin_platform::make_error("Set a relay URL first.");
  auto machine_file = app.machine_file();
  if (!machine_file || !machine_file->machine()) co_return tavrin_platform::make_error("No identity on this Device");
  try {
    const std::string token = co_await token_or_register(app, *relay);
    try {
      co_await app.relay().revoke_machine(*relay, token, id);
    } catch (const RelayError& e) {
      // Any other error reaches the outer catch and returns before the local roster is touched, so
      // the Device stays listed here.
      if (e.status() != 404) throw;
    }
  } catch (const RelayError& e) {
    co_return tavrin_platform::make_error(e.message());
  }
  app.with_state([&](app::State& s) {
    std::erase_if(s.devices, [&](const model::Device& d) { return d.id == id; });
    s.device_seen.erase(id);
    s.online.erase(id);
    s.listed_online.erase(id);
  });
  app.save_state();
  app.emit_roster_summary();
  app.set_device_turns(id, {});
  app.turns_changed();
  co_return tavrin_platform::Result<void>{};
}

}  // namespace tavrin::sync
