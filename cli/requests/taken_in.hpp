// The ids this Device has taken in from the relay, one guard for requests
// and one for jobs, in the App's slots: a request or job uploaded again
// under a new blob id, also after a restart, runs once.
#pragma once

#include "cli/requests/replay_guard.hpp"
#include "platform/result.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::requests {

struct ServedRequests : ReplayGuard {};
struct TakenJobs : ReplayGuard {};

ServedRequests& served_requests(app::App& app);
TakenJobs& taken_jobs(app::App& app);

// Installs both guards, each holding the ids the local store kept of its
// kind and keeping there every id taken from now on; fails when those ids
// cannot be read.
tavrin_platform::Result<void> install_taken_in(app::App& app);

}  // namespace tavrin::requests
