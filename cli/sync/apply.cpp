/*
 * Takes in blobs pulled from the relay: remembers the id, decodes the text, opens it and
 * dispatches on the kind. Account records are decrypted with the dek of the machine file, while
 * jobs, cancellations, results, requests and responses are unsealed with this Device's own box
 * secret. The opened record changes the App directly or goes to the runtime and request code.
 * Deleting a blob from the relay is a separate task that needs the job executor.
 */
#include "cli/sync/apply.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "cli/app/app.hpp"
#include "cli/relay/crypto.hpp"
#include "cli/model/blob_kind.hpp"
#include "cli/model/job.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/request.hpp"
#include "cli/requests/ask.hpp"
#include "cli/requests/serve.hpp"
#include "cli/requests/taken_in.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/app/names.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "cli/relay_io/consumed.hpp"
#include "cli/sync/roster_apply.hpp"
#include "cli/turns/turn_job.hpp"
#include "platform/log.hpp"

namespace tavrin::sync {

namespace log = tavrin_platform::log;

namespace {

constexpr const char* kApplyTarget = "tavrin::sync";

// The executor of the tasks a blob starts (served requests, deletions);
// none is an error of the process's set-up, logged once per blob.
std::optional<tavrin_platform::Executor> task_executor(const char* what) {
  auto ex = runtime::job_executor();
  if (!ex) log::error(kApplyTarget, what, {{"error", "no executor"}});
  return ex;
}

// The task gets a shared reference to the App, so the App must be owned by a shared_ptr. Without
// an executor no deletion starts, and the error logged by task_executor is the only trace.
void delete_later(app::App& app, const std::string& blob_id, const char* what) {
  if (auto ex = task_executor(what)) spawn_delete_remote_blob(app.shared_from_this(), blob_id, *ex, what);
}

// Turns a failed Result into a warning and nullopt, so the dispatch below needs a single test per
// kind. `failure` is the log message itself, and the record's own error goes in as a field.
template <class T>
std::optional<T> opened(tavrin_platform::Result<T> record, const char* failure) {
  if (!record) {
    log::warn(kApplyTarget, failure, {{"error", record.message()}});
    return std::nullopt;
  }
  return std::move(*record);
}

template <class T>
std::optional<T> open_account(const keys::Key32& key, const relay::BlobIn& blob, const keys::Bytes& bytes,
                              const char* failure) {
  return opened(crypto::decrypt_json<T>(key, blob.kind, crypto::as_text(bytes)), failure);
}

template <class T>
std::optional<T> open_sealed(const keys::MachineFile& machine, const keys::Bytes& bytes, const char* failure) {
  auto keys = machine.machine();
  if (!keys) return std::nullopt;  // this Device's keys do not derive: dropped silently
  return opened(crypto::unseal_json<T>(keys->box_secret(), crypto::as_text(bytes)), failure);
}

// `a` is a copy, so its time can be overwritten before the comparison. Two records with times 100
// and 160 and all else equal count as the same.
bool same_but_update_time(model::Device a, const model::Device& b) {
  a.updated_at = b.updated_at;
  return a == b;
}

// The turns of another Device are stored even when its roster entry is new or unchanged; the entry
// decides only whether the state is saved and an event goes out.
void apply_machine(app::App& app, model::MachineBlob blob) {
  const auto me = app.this_device_id();
  if (me && blob.device.id == *me) return;
  app.set_device_turns(blob.device.id, std::move(blob.turns));
  const bool changed = app.with_state([&](app::State& s) {
    if (!s.device_seen.count(blob.device.id)) {
      // Presence decides whether a Device it never listed stays: no save
      // or event until the session has asked the relay.
      app::upsert_device(s.devices, blob.device);
      app.presence_due().store(true);
      return false;
    }
    // An equal entry returns before the upsert, so the stored one keeps its older update time and
    // a Device that merely repeats itself causes no save.
    for (const auto& d : s.devices)
      if (same_but_update_time(d, blob.device)) return false;
    return app::upsert_device(s.devices, blob.device);
  });
  if (!changed) return;
  // A quiet App skips the save here but still emits the event.
  if (!app.is_quiet()) app.save_state_now();
  app.emit(events::Event{app.roster_summary()});
}

void take_job(app::App& app, const relay::BlobIn& blob, model::Job job) {
  // The id is taken before the Runner is checked, so a refused job counts as taken in too: a
  // second upload of it is dropped here and reports no second outcome.
  if (!requests::taken_jobs(app).take(job.id)) {
    log::warn(kApplyTarget, "dropping a job taken in before", {{"job_id", job.id}});
    delete_later(app, blob.id, "deleting a repeated job");
    return;
  }
  const auto me = app.this_device_id();
  const auto bot = app.bot(job.bot_id);
  if (!me || !bot || bot->runner_id != *me) {
    // Its Runner runs the bot; running it here too would give one bot two
    // Devices at once.
    log::warn(kApplyTarget, "refusing a job for a bot this Device does not run",
              {{"job_id", job.id}, {"bot_id", job.bot_id}});
    // Nothing is reported to this Device itself. On Device A, a refused job asked for by C reports
    // an error, while one asked for by A is just deleted. With no id of its own, the Device
    // reports.
    if (!me || *me != job.requested_by) runtime::report_outcome(app, job, turns::kError);
    delete_later(app, blob.id, "deleting a refused job");
    return;
  }
  app::prime_names(app);
  // The blob id travels with the job, and no deletion is started here, unlike on the two paths
  // that drop a job.
  runtime::spawn_local_job(app.shared_from_this(), std::move(job), blob.id);
}

}  // namespace

void apply_blob(app::App& app, const keys::MachineFile& machine, const relay::BlobIn& blob) {
  // Lookup and insert share one with_state call. The contents are applied after it has returned,
  // since handlers such as apply_machine enter with_state themselves.
  const bool fresh = app.with_state([&](app::State& s) {
    auto& ids = s.applied_blobs;
    if (std::find(ids.begin(), ids.end(), blob.id) != ids.end()) return false;
    // What remember_applied does, without looking for the id again.
    ids.push_back(blob.id);
    // New ids go to the back, so the oldest are cut from the front: with a limit of 3, a b c d
    // becomes b c d. The size test keeps the iterator from going before the beginning. An id cut
    // off counts as fresh if its blob is pulled again.
    if (ids.size() > app::kAppliedBlobsKept) ids.erase(ids.begin(), ids.end() - app::kAppliedBlobsKept);
    return true;
  });
  if (fresh) apply_blob_contents(app, machine, blob);
}

void apply_blob_contents(app::App& app, const keys::MachineFile& machine, const relay::BlobIn& blob) {
  auto bytes = keys::unb64(blob.ciphertext);
  if (!bytes) return;
  // The dek is required before the kind is looked at, so without it no blob is opened, not even a
  // sealed one that would not use it.
  auto key = machine.dek();
  if (!key) return;
  const auto& kind = blob.kind;

  if (kind == model::blob_kind::kRoster) {
    if (auto r = open_account<model::RosterBlob>(*key, blob, *bytes, "roster blob")) apply_roster(app, std::move(*r));
  } else if (kind == model::blob_kind::kChat) {
    if (auto r = open_account<model::ChatBlob>(*key, blob, *bytes, "chat blob")) apply_chat_op(app, std::move(*r));
  } else if (kind == model::blob_kind::kMachine) {
    if (auto r = open_account<model::MachineBlob>(*key, blob, *bytes, "machine blob")) apply_machine(app, std::move(*r));
  } else if (kind == model::blob_kind::kCredentials) {
    if (auto r = open_account<credentials::Credentials>(*key, blob, *bytes, "credentials blob"))
      app.apply_credentials(*r);
  } else if (kind == model::blob_kind::kJob) {
    if (auto r = open_sealed<model::Job>(machine, *bytes, "job envelope")) take_job(app, blob, std::move(*r));
  } else if (kind == model::blob_kind::kJobCancel) {
    if (auto r = open_sealed<model::JobCancel>(machine, *bytes, "job cancellation envelope")) {
      app.cancel_job(r->job_id);
      delete_later(app, blob.id, "deleting a consumed job cancellation");
    }
  } else if (kind == model::blob_kind::kJobResult) {
    if (auto r = open_sealed<model::JobResult>(machine, *bytes, "job result envelope")) {
      runtime::deliver_job_result(app, *r);
      delete_later(app, blob.id, "deleting a consumed job result");
    }
  } else if (kind == model::blob_kind::kRequest) {
    if (auto r = open_sealed<model::Request>(machine, *bytes, "request envelope")) {
      if (auto ex = task_executor("serving a request"))
        requests::serve(app.shared_from_this(), std::move(*r), blob.id, *ex);
    }
  } else if (kind == model::blob_kind::kResponse) {
    if (auto r = open_sealed<model::Response>(machine, *bytes, "response envelope")) {
      if (auto ex = task_executor("taking a response"))
        requests::deliver(app.shared_from_this(), std::move(*r), blob.id, *ex);
    }
  }
  // Other kinds (the account key, files, and kinds of newer clients) are only
  // remembered.
}

}  // namespace tavrin::sync
