// Blobs addressed to this Device that it has taken in (jobs, job
// cancellations and results, requests, responses) are deleted from the
// relay at once, on a best-effort basis: a failure leaves the blob on the
// relay, where this Device skips it by its remembered id.
#pragma once

#include <memory>
#include <string>

#include "platform/cancel.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::sync {

// Deletes one consumed blob. Without a relay URL or machine keys, or when
// no token can be had, it does nothing; any other failure (a 404 for a blob
// already gone included) is one debug line. Never throws, never retries;
// runs in its caller's task, beside the sync session, sharing only the
// relay client's token cache with it.
tavrin_platform::Task<void> delete_remote_blob(app::App& app, std::string blob_id,
                                               tavrin_platform::CancellationToken cancel = {});

// The same in a task of its own that holds the App; returns at once.
void spawn_delete_remote_blob(std::shared_ptr<app::App> app, std::string blob_id, tavrin_platform::Executor ex,
                              const char* what);

}  // namespace tavrin::sync
