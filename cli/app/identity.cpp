// Who this Device is, how it reaches the relay, and its key files and
// credentials on disk.
#include "cli/app/app.hpp"
#include "platform/log.hpp"

namespace tavrin::app {

namespace fs = std::filesystem;
namespace log = tavrin_platform::log;
using tavrin_platform::Error;

namespace {
constexpr const char* kIdentityTarget = "tavrin::app";
}

bool App::has_identity() const {
  std::lock_guard g(machine_mu_);
  return machine_.has_value();
}

bool App::is_identity_device() const {
  std::lock_guard g(identity_mu_);
  return identity_.has_value();
}

// Hands out a copy made under the lock, so callers can read it without holding machine_mu_.
// Changing that copy does not change machine_.
std::optional<keys::MachineFile> App::machine_file() const {
  std::lock_guard g(machine_mu_);
  return machine_;
}

std::optional<keys::IdentityFile> App::identity_file() const {
  std::lock_guard g(identity_mu_);
  return identity_;
}

// Returns the flag's earlier value: false means this call set it, true that it was set already,
// and nullopt that there is no machine file. Only memory changes here; save_machine does the
// writing.
std::optional<bool> App::mark_machine_registered() {
  std::lock_guard g(machine_mu_);
  if (!machine_) return std::nullopt;
  return std::exchange(machine_->registered, true);
}

void App::set_machine(std::optional<keys::MachineFile> machine) {
  std::lock_guard g(machine_mu_);
  machine_ = std::move(machine);
}

void App::set_identity(std::optional<keys::IdentityFile> identity) {
  std::lock_guard g(identity_mu_);
  identity_ = std::move(identity);
}

// The id is the machine's public key. It is nullopt both without a machine file and when the file
// yields no machine.
std::optional<std::string> App::this_device_id() const {
  auto m = machine_file();
  if (!m) return std::nullopt;
  auto machine = m->machine();
  if (!machine) return std::nullopt;
  return machine->pubkey();
}

// Builds the record afresh from the machine file, the host's facts and the current plugin
// statuses. updated_at is the time of the call, so two otherwise equal records can differ there.
std::optional<model::Device> App::local_device() const {
  auto m = machine_file();
  if (!m) return std::nullopt;
  auto machine = m->machine();
  if (!machine) return std::nullopt;
  const auto facts = model::host_facts();
  model::Device d;
  d.id = machine->pubkey();
  d.name = m->name;
  d.model = facts.model;
  d.os = m->os;
  d.os_version = facts.os_version;
  d.box_pubkey = machine->box_pubkey();
  {
    std::lock_guard g(plugins_mu_);
    d.plugins = plugins_.statuses();
  }
  d.updated_at = config::now_unix();
  return d;
}

std::optional<keys::Key32> App::dek() const {
  auto m = machine_file();
  if (!m) return std::nullopt;
  auto key = m->dek();
  if (!key) return std::nullopt;
  return *key;
}

// Having no machine file counts as success and writes nothing, so a call after
// set_machine(nullopt) does not recreate machine.json.
Result<void> App::save_machine() {
  auto m = machine_file();
  if (!m) return {};
  return config::write_json_private(config_.home / "machine.json", *m);
}

Result<void> App::save_identity() {
  std::optional<keys::IdentityFile> id;
  {
    std::lock_guard g(identity_mu_);
    id = identity_;
  }
  if (!id) return {};
  return config::write_json_private(config_.home / "identity.json", *id);
}

// Copies under the lock and writes after releasing it, so other users of the credentials do not
// wait for the disk.
Result<void> App::save_credentials() {
  credentials::Credentials copy;
  {
    std::lock_guard g(credentials_mu_);
    copy = credentials_.copy();
  }
  return config::write_json_private(credentials::Credentials::path_in(config_.home), copy);
}

// The callback runs with credentials_mu_ held, so it must not call a method that takes that lock,
// such as save_credentials.
void App::read_credentials(const Read& read) const {
  std::lock_guard g(credentials_mu_);
  read(credentials_);
}

// The edit runs under the lock, but saving and the roster summary take credentials_mu_ again, so
// the block has to close first. A failed save returns before the push and the event.
Result<void> App::update_credentials(std::string_view kind, const Edit& edit) {
  {
    std::lock_guard g(credentials_mu_);
    edit(credentials_);
    credentials_.touch(kind);
  }
  if (auto saved = save_credentials(); !saved) return saved;
  push_credentials();
  emit_roster_summary();
  return {};
}

// Acts on the two results of the merge separately: values taken from the incoming set are saved
// and announced, while a push happens only if something local is newer. Values merely taken are
// therefore not sent back. A failed save is logged and the roster event still goes out.
void App::apply_credentials(const credentials::Credentials& incoming) {
  credentials::Merge merge;
  {
    std::lock_guard g(credentials_mu_);
    merge = credentials_.merge(incoming);
  }
  if (!merge.taken.empty()) {
    if (auto saved = save_credentials(); !saved)
      log::error(kIdentityTarget, "saving credentials", {{"error", saved.message()}});
    emit_roster_summary();
  }
  if (merge.local_newer) push_credentials();
}

// Starting a new attempt ends the one before. The fresh token is stored before the old one is
// cancelled, so cancel_provider_auth then acts on the newest attempt.
CancellationToken App::begin_provider_auth() {
  CancellationToken fresh;
  CancellationToken previous;
  {
    std::lock_guard g(provider_auth_mu_);
    previous = provider_auth_;
    provider_auth_ = fresh;
  }
  previous.cancel();
  return fresh;
}

void App::cancel_provider_auth() {
  std::lock_guard g(provider_auth_mu_);
  provider_auth_.cancel();
}

config::Settings App::settings() const {
  std::lock_guard g(settings_mu_);
  return settings_;
}

// The first source with a value wins: the settings, then the machine file, then the development
// address, then the default. A URL in the settings therefore hides one in the machine file.
std::optional<std::string> App::relay_url() const {
  if (auto url = settings().effective_relay_url()) return url;
  if (auto m = machine_file(); m && m->relay_url) return m->relay_url;
  if (auto url = config::dev_relay_url()) return url;
  return config::default_relay_url();
}

Result<void> App::set_relay_url(std::optional<std::string> url) {
  Result<void> saved;
  {
    // Written from a copy: a setting that could not be saved is not used.
    std::lock_guard g(settings_mu_);
    config::Settings next = settings_;
    // Passing nullopt clears the setting, and relay_url then falls through to its next source.
    next.relay_url = url ? config::normalize_relay_url(*url) : std::nullopt;
    saved = config::Settings::save(next, config_.home);
    if (saved) settings_ = std::move(next);
  }
  if (!saved) return Error{could_not_save(saved.message())};
  // Reached only once the new setting is saved. The token, the recorded problem and the update
  // flag came from the earlier relay setting, so they are dropped before sync is woken to try the
  // new one.
  relay_.forget_token();
  bool had_problem;
  {
    std::lock_guard g(relay_problem_mu_);
    had_problem = relay_problem_.has_value();
    relay_problem_.reset();
  }
  const bool was_required = relay_update_required_.exchange(false);
  if (had_problem || was_required) emit_relay_status();
  fire_sync_wake();
  return {};
}

std::optional<events::RelayProblem> App::relay_problem() const {
  std::lock_guard g(relay_problem_mu_);
  return relay_problem_;
}

bool App::clear_relay_problem() {
  std::lock_guard g(relay_problem_mu_);
  const bool had = relay_problem_.has_value();
  relay_problem_.reset();
  return had;
}

// Reporting the same problem again emits nothing, so repeated failures of one kind give one status
// event.
void App::relay_failed(events::RelayProblem problem) {
  bool changed;
  {
    std::lock_guard g(relay_problem_mu_);
    changed = relay_problem_ != problem;
    relay_problem_ = std::move(problem);
  }
  if (changed) emit_relay_status();
}

// Emits with relay_problem_mu_ held, so callers must have released that lock, as relay_failed does
// by closing its block first.
void App::emit_relay_status() {
  events::RelayStatus status;
  status.connected = relay_connected_.load();
  status.update_required = relay_update_required_.load();
  status.url = relay_url();
  std::lock_guard g(relay_problem_mu_);
  status.error = relay_problem_;
  emit(events::Event{std::move(status)});
}

void App::fire_sync_wake() {
  // The generation rises before the waiters are taken. A caller that read 7 and is already parked
  // gets completed below; one that tests its condition later sees 8 and need not wait.
  sync_generation_.fetch_add(1);
  std::vector<tavrin_platform::detail::Wake> wakes;
  {
    std::lock_guard g(wake_waiters_->mu);
    wakes = wake_waiters_->queue.take_all();
  }
  // Completed outside the lock, so whatever resumes can take the waiters' mutex again.
  tavrin_platform::detail::complete_all(std::move(wakes));
  sync_wake_.notify_waiters();
}

// Callers pass the generation they read earlier, so a wake that came between that reading and this
// call still counts.
tavrin_platform::Task<bool> App::sync_woken_after(std::uint64_t generation) {
  auto waiters = wake_waiters_;
  co_return co_await tavrin_platform::detail::park_unless_cancelled(
      waiters, waiters->mu, waiters->queue, [this, generation] { return sync_generation_.load() != generation; });
}

void App::wake_sync() {
  // Connections are reset before the wake, so that the woken sync starts without the old ones.
  relay_.reset_connections();
  wake_count_.fetch_add(1);
  fire_sync_wake();
}

// Clears memory first, then the store, then the files. An error returns at once, ahead of the
// remaining steps and the closing events.
Result<void> App::forget_identity() {
  {
    std::lock_guard g(running_jobs_mu_);
    // This only signals the jobs. Their entries stay in running_jobs_ until remove_running_job
    // takes them out.
    for (auto& [id, job] : running_jobs_) job.cancel.cancel();
  }
  cancel_provider_auth();
  {
    std::lock_guard g(steering_mu_);
    steering_queues_.clear();
  }
  set_identity(std::nullopt);
  set_machine(std::nullopt);
  {
    std::lock_guard g(credentials_mu_);
    credentials_ = credentials::Credentials{};
  }
  {
    // What a failed write left owed belongs to the identity that goes.
    std::lock_guard save(save_mu_);
    state_unsaved_ = false;
    unsaved_items_.clear();
  }
  {
    std::lock_guard g(state_mu_);
    state_ = State{};
  }
  try {
    store_.clear();
  } catch (const std::exception& e) {
    return Error{std::string("clearing the local store: ") + e.what()};
  }
  {
    std::lock_guard g(settings_mu_);
    settings_.relay_url.reset();
  }
  relay_.forget_token();
  {
    std::lock_guard g(relay_problem_mu_);
    relay_problem_.reset();
  }
  fire_sync_wake();
  std::error_code ec;
  for (const char* name : {"identity.json", "machine.json", "credentials.json", "settings.json"}) {
    const auto path = config_.home / name;
    // symlink_status looks at the link itself, so a link with a missing target is removed too. A
    // file that vanished in between makes remove return false without an error, which is accepted.
    if (fs::exists(fs::symlink_status(path, ec)) && !fs::remove(path, ec) && ec)
      return Error{"deleting " + path.string() + ": " + ec.message()};
  }
  if (fs::exists(files_dir(), ec)) {
    fs::remove_all(files_dir(), ec);
    if (ec) return Error{"deleting " + files_dir().string() + ": " + ec.message()};
  }
  // state_ is empty by now, so turns known only from other Devices are reported as finished before
  // the app gets the new snapshot.
  turns_changed();
  emit(events::Event{events::IdentityChanged{false}});
  emit(events::Event{events::Snapshot{snapshot()}});
  return {};
}

}  // namespace tavrin::app
