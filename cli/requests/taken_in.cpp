/*
 * Sets up the two guards that stop a request or job from running twice, and ties them to the local
 * store. At start, the ids kept by earlier processes are read and restored into each guard, and
 * from then on a newly taken id is written back through the `Keep` callback.
 */
#include "cli/requests/taken_in.hpp"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "cli/app/app.hpp"
#include "cli/model/blob_kind.hpp"
#include "platform/log.hpp"

namespace tavrin::requests {

namespace {

constexpr const char* kTakenInTarget = "tavrin::app";

// Keeps each id of `kind` in the store; a failed write is logged, and the
// id stays taken for this process.
ReplayGuard::Keep keep_in_store(app::App& app, const char* kind) {
  // Captures a plain pointer because the App's own slot holds the guard that holds this callback;
  // an owning pointer would form a cycle.
  return [raw = &app, kind](const std::string& id) {
    try {
      raw->store().remember_replay_id(kind, id, ReplayGuard::kKept);
    } catch (const std::exception& e) {
      tavrin_platform::log::warn(kTakenInTarget, "keeping the id of a request or job taken in",
                                 {{"error", e.what()}, {"kind", kind}});
    }
  };
}

}  // namespace

ServedRequests& served_requests(app::App& app) { return app.slot<ServedRequests>(); }
TakenJobs& taken_jobs(app::App& app) { return app.slot<TakenJobs>(); }

tavrin_platform::Result<void> install_taken_in(app::App& app) {
  std::pair<std::vector<std::string>, std::vector<std::string>> kept;
  try {
    // Both lists are read before either guard is installed, so a failed read leaves neither in
    // place.
    kept = {app.store().replay_ids(model::blob_kind::kRequest), app.store().replay_ids(model::blob_kind::kJob)};
  } catch (const std::exception& e) {
    return tavrin_platform::Error{std::string("loading the ids of requests and jobs taken in: ") + e.what()};
  }
  app.install<ServedRequests>().restore(kept.first, keep_in_store(app, model::blob_kind::kRequest));
  app.install<TakenJobs>().restore(kept.second, keep_in_store(app, model::blob_kind::kJob));
  return {};
}

}  // namespace tavrin::requests
