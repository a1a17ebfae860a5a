// Making this Device the first member of a new identity, or a member of an
// existing identity from its backup phrase. Both leave the key files, a
// roster holding only this Device and an empty local store, and tell the
// app ("identity.changed", then "snapshot").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli/config/key_files.hpp"
#include "cli/model/keys.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::identity {

using tavrin_platform::Result;

// Draws the master secret, this machine's secret and the account key,
// writes identity.json and machine.json, resets the roster and the store,
// queues the sealed account key and adds the lead bot. Makes no network
// call. The result is the backup phrase (13 words).
Result<std::vector<std::string>> create(app::App& app, const std::optional<std::string>& name);

// Opens the account key that the relay holds for the identity of the
// phrase, with a freshly registered machine. Changes nothing on this
// Device until the account key is open.
tavrin_platform::Task<Result<void>> restore(app::App& app, std::string phrase, std::optional<std::string> name);

// machine.json for a new member: the device name when it is not blank
// (kept as given), else this machine's name.
keys::MachineFile machine_file_for(const std::string& identity_pubkey, const std::string& content_pubkey,
                                   const keys::Machine& machine, const keys::Key32& account_key, bool registered,
                                   std::optional<std::string> relay_url, const std::optional<std::string>& name);

// Adds the first bot of a new identity with its pinned direct chat; a
// failure is logged.
void create_lead_bot(app::App& app);

// Whether a device name counts as given: not blank after trimming.
bool is_named(const std::optional<std::string>& name);

}  // namespace tavrin::identity
