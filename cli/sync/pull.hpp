// Taking in the blobs the relay holds for this identity: the first quiet
// sync of a fresh Device and the normal pull that follows it.
#pragma once

#include <string>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}  // namespace tavrin::app

namespace tavrin::sync {

// One pull of a sync pass: the first quiet sync when nothing was taken in
// yet, then the normal pull. Throws relay::RelayError, which ends the
// session.
tavrin_platform::Task<void> pull(app::App& app, std::string relay, std::string token,
                                 tavrin_platform::CancellationToken cancel = {});

}  // namespace tavrin::sync
