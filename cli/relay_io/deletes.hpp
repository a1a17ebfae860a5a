// The relay deletions that must survive being offline: the groups of chats
// deleted here and the blobs of replaced or removed avatars, queued in the
// State and drained by each pass of the sync session.
#pragma once

#include <string>

#include "platform/cancel.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

// Each deletes the queued entries in order until the queue is empty. A
// refusal for good (a 4xx other than 401, 410 and 429) drops the entry with
// a log line; any other failure keeps it and is thrown (relay::RelayError)
// to end the session.
tavrin_platform::Task<void> drain_group_deletes(app::App& app, std::string relay, std::string token,
                                                tavrin_platform::CancellationToken cancel = {});
tavrin_platform::Task<void> drain_blob_deletes(app::App& app, std::string relay, std::string token,
                                               tavrin_platform::CancellationToken cancel = {});

}  // namespace tavrin::sync
