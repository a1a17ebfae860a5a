// Every blob pulled from the relay is taken in once and handed, by its
// kind, to the part of the system that owns the record inside. Applying
// never answers the relay: a blob that does not open is logged and dropped,
// and the pull goes on.
//
// Safeguards on jobs from other Devices: a job whose bot does not run on
// this Device is refused (its outcome "error" goes back to the asker) so
// that no bot runs on two Devices at once; a job id taken in before is
// dropped, since the relay chooses blob ids and a job uploaded again would
// otherwise run again. Either way the job's blob is deleted.
#pragma once

#include "cli/config/key_files.hpp"
#include "cli/relay/relay.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

// Skips a blob this Device applied or queued itself; otherwise remembers
// its id (before the contents, so a blob that fails is not tried again)
// and applies it.
void apply_blob(app::App& app, const keys::MachineFile& machine, const relay::BlobIn& blob);

// Opens the blob by its kind and hands the record on, whether or not it
// was applied before.
void apply_blob_contents(app::App& app, const keys::MachineFile& machine, const relay::BlobIn& blob);

}  // namespace tavrin::sync
