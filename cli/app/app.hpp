// The one application state every task of the process shares: the data
// directory, settings, key files, credentials, the roster State, the local
// store, the event broadcast, the relay client and the registries of
// running work. What belongs to one subsystem alone (its waiters, clocks,
// caches, command sessions, the MCP pool) sits in the App's slots, put
// there at load by the subsystems themselves, so that the kernel never
// names them. Every change goes one way: update the State under its lock,
// save it (in the same store transaction as the relay blob it queues),
// queue the blob for the other Devices, and emit the matching event.
//
// Locks: each field has its own plain lock, held for short synchronous
// sections only. Where two are held together the order is: message lock,
// save lock, State lock, then the store's own lock; State before credentials and
// before running jobs; live turns before State and before running jobs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent/agent.hpp"
#include "cli/config/credential_host.hpp"
#include "cli/model/outbox_item.hpp"
#include "cli/model/state.hpp"
#include "cli/config/config.hpp"
#include "cli/config/credentials.hpp"
#include "cli/events/events.hpp"
#include "cli/config/key_files.hpp"
#include "cli/local_store/local_store.hpp"
#include "cli/plugin_store/pool.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/plugin_store/store.hpp"
#include "cli/model/live_turn.hpp"
#include "cli/model/message.hpp"
#include "cli/model/request.hpp"
#include "cli/relay/relay.hpp"
#include "cli/app/slots.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "cli/model/body.hpp"
#include "cli/model/device.hpp"
#include "platform/record.hpp"
#include "platform/task.hpp"
#include "platform/task_group.hpp"

namespace tavrin::app {

using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Result;

inline constexpr std::size_t kEventSlots = 512;
inline constexpr std::size_t kAppliedBlobsKept = 2000;

using EventReceiver = tavrin_platform::BroadcastReceiver<events::Event>;
using EventRecv = tavrin_platform::BroadcastRecv<events::Event>;

struct RunningJob {
  std::string chat_id;
  std::string bot_id;
  std::optional<std::string> routine_id;
  std::optional<std::string> runner_id;  // set when the job runs on another Device
  std::optional<model::JobActivity> activity;
  CancellationToken cancel;

  model::LiveTurn turn(const std::string& job_id) const;
};

class App;

// Puts one subsystem's part into the App's slots (slots.hpp) while it
// loads; an error fails the load.
using Installer = std::function<Result<void>(App&)>;

struct LoadOptions {
  // Holds the data directory's lock for the life of the App, so that a
  // second serving process cannot save over this one's state.
  bool exclusive = false;
  // The subsystems' parts, installed in this order once the saved state is
  // read and before anything else uses the App; they go in reverse order
  // with it, after its background work was cancelled.
  std::vector<Installer> installers;
};

// What a subsystem stops together with the App's background work:
// `before` runs ahead of its cancellation, `after` is awaited once it has
// ended (false when something did not end within the bound). Either may be
// empty.
struct StopStep {
  std::function<void(App&)> before;
  std::function<tavrin_platform::Task<bool>(App&, tavrin_platform::Clock::duration)> after;
};

// One change of what is kept: an edit of the State, message rows, or both,
// with the relay blobs they carry. It lands in one store transaction,
// together with everything an earlier failed write left owed, or not at all.
struct Change {
  // Applied to a copy of the State that is written and, once the write has
  // landed, to the State itself: it reads nothing but the State it is given.
  // An error it returns leaves everything as it was.
  std::function<Result<void>(State&)> edit;
  // The edit changes the roster: its blob goes with it (when `push`) and
  // "roster.changed" is announced.
  bool roster = false;
  // "roster.changed" is announced without a roster blob.
  bool announce = false;
  // Whether the roster blob and the messages' chat operations are queued;
  // a change received from another Device is not sent back.
  bool push = true;
  // Inserted or replaced by id, then announced; a message of a chat the
  // State does not hold is dropped.
  std::vector<model::Message> messages;
  // Chats the edit removes: their messages, history place and queued blobs
  // go in the same transaction, and "chat.removed" is announced for each.
  std::vector<std::string> deleted_chats;
  // Further relay blobs that go with it (an attachment's file, this
  // Device's record).
  std::vector<OutboxItem> items;
  // Written into the stored copy and into the State once the items landed
  // (a flag or hash that says a blob went out).
  std::function<void(State&)> mark;
  // Every saved field of the State goes with it, not only the metadata,
  // Devices and chats rows a queued blob's transaction writes.
  bool whole_state = false;
};

// The error of a change the store refused, naming what failed.
std::string could_not_save(const std::string& what);

// What a caller changes in a chat, a bot or a routine record.
using ChatEdit = std::function<void(model::Chat&)>;
using BotEdit = std::function<void(model::Bot&)>;
using RoutineEdit = std::function<void(model::Routine&)>;

struct MessagePageOut {
  std::vector<model::Message> messages;  // app form, oldest first
  bool more = false;
};

// Keeps at most the newest 2000 ids, the given one last.
void remember_applied(State& state, const std::string& blob_id);
// Appends the relay group of each chat to the groups still to delete.
void queue_chat_deletes(State& state, const std::vector<std::string>& chat_ids);
// Inserts or replaces by id; true when the list changed.
bool upsert_device(std::vector<model::Device>& devices, const model::Device& device);
// Up to 10 bytes unchanged, else "mk_" + first four + "…" + last four.
std::string short_key(const std::string& text);
// Whether an id may name a file or directory under the data directory:
// a bot id of 1 to 64 of [A-Za-z0-9._-] other than "." and "..".
bool is_safe_bot_id(const std::string& id);
// An attachment id: "att-", at most 48 bytes, ASCII letters, digits, "-".
bool is_safe_attachment_id(const std::string& id);

// How long the first retry of a failed save waits, and the longest wait
// the doubling reaches.
struct SaveRetryDelays {
  std::chrono::milliseconds first{250};
  std::chrono::milliseconds most{30000};
};

// Retries a failed save until everything owed has landed: woken by each
// failure, then after `first`, doubling up to `most`. Ends when `cancel`
// fires.
tavrin_platform::Task<void> keep_saving(std::shared_ptr<App> app, CancellationToken cancel,
                                        SaveRetryDelays delays = {});

class App : public CredentialHost, public plugins::StoreHost, public std::enable_shared_from_this<App> {
  struct Token {};

 public:
  // ---- start-up (load.cpp) ----
  static Result<std::shared_ptr<App>> load(config::Config config, LoadOptions options = {});
  App(Token, config::Config config);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const config::Config& config() const { return config_; }

  // ---- events and views (emit.cpp) ----
  void emit(events::Event event);
  EventReceiver subscribe() const { return events_.subscribe(); }
  Json snapshot();
  events::RosterChanged roster_summary();
  Json chat_for_app(const model::Chat& chat);
  std::vector<Json> devices_out(const State& state);
  std::vector<std::string> running_chat_ids();

  // ---- the commit path (commit.cpp) ----
  // The way a change asked for reaches the store (see Change): the caller
  // answers only once it landed. When the store refuses the write (locked
  // by another program past its busy time, a full disk, an I/O error),
  // nothing of the change is kept in memory, announced or queued, and the
  // error says what failed ("Could not save the change: ...").
  Result<void> commit(Change change);
  // The process's own changes (a bot's reply, a card, a save of the State)
  // take the same path but are never dropped: a failed write logs a
  // warning and leaves them owed in memory; a message owed is announced
  // only once it landed. The next commit carries everything owed, and
  // keep_saving retries.
  void save_state();
  void save_state_now();
  // Whether a failed write left anything owed.
  bool has_unsaved();
  // Writes everything owed now; true when nothing stays owed.
  bool retry_unsaved();
  // The last try at exit; logs an error naming what stays unsaved.
  bool save_before_exit();
  // Once no message of the chat is owed any more; false when `cancel`
  // fired first.
  tavrin_platform::Task<bool> messages_landed(std::string chat_id, CancellationToken cancel);

  // ---- relay blobs (saving.cpp) ----
  void roster_changed(bool push);
  void queue_blob(OutboxItem item);
  std::string push_blob(const std::string& kind, std::optional<std::string> recipient, std::vector<std::uint8_t> ct);
  std::string push_blob_as(std::string id, const std::string& kind, std::optional<std::string> recipient,
                           std::vector<std::uint8_t> ct);
  void push_slot_blob(const std::string& kind, OutboxSlot slot, std::optional<std::string> group,
                      std::vector<std::uint8_t> ct);
  static OutboxItem slot_item(const std::string& kind, OutboxSlot slot, std::optional<std::string> group,
                              std::vector<std::uint8_t> ct);
  void push_chat_op(const model::ChatBlob& op);
  void push_roster();
  void push_history();
  void push_credentials();
  void push_credentials_if_owed();
  void push_machine_blob_if_changed() override;
  void push_file_blob(const std::string& attachment_id, const std::optional<std::string>& chat_id,
                      std::vector<std::uint8_t> ct);
  // Encrypts the attachment's local file under the account key and queues
  // it for upload in the chat's relay group (none: no group). Without an
  // account key nothing is queued and that is no error.
  tavrin_platform::Result<void> push_attachment(const std::optional<std::string>& chat_id,
                                                const model::Attachment& attachment);
  // The same blob, for a commit to carry; none without an account key.
  tavrin_platform::Result<std::optional<OutboxItem>> attachment_item(const std::optional<std::string>& chat_id,
                                                                     const model::Attachment& attachment);

  // ---- identity, machine, credentials, relay (identity.cpp) ----
  bool has_identity() const;
  bool is_identity_device() const;
  std::optional<keys::MachineFile> machine_file() const;
  std::optional<keys::IdentityFile> identity_file() const;
  // Marks machine.json (in memory) registered; whether it already was, or
  // none without a machine record.
  std::optional<bool> mark_machine_registered();
  void set_machine(std::optional<keys::MachineFile> machine);
  void set_identity(std::optional<keys::IdentityFile> identity);
  std::optional<std::string> this_device_id() const;
  std::optional<model::Device> local_device() const;
  std::optional<keys::Key32> dek() const;
  Result<void> save_machine();
  Result<void> save_identity();
  Result<void> save_credentials();
  void apply_credentials(const credentials::Credentials& incoming);
  CancellationToken begin_provider_auth();
  void cancel_provider_auth();
  std::optional<std::string> relay_url() const;
  Result<void> set_relay_url(std::optional<std::string> url);
  void relay_failed(events::RelayProblem problem);
  void emit_relay_status();
  void wake_sync();
  Result<void> forget_identity();
  std::optional<events::RelayProblem> relay_problem() const;
  // Forgets the recorded relay problem without announcing it; whether one
  // was recorded.
  bool clear_relay_problem();

  // The credential interface of the sign-ins and providers.
  void read_credentials(const Read& read) const override;
  Result<void> update_credentials(std::string_view kind, const Edit& edit) override;
  std::shared_ptr<tavrin_platform::http::Client> http_client() const override { return http_; }

  // ---- chats and messages (chats.cpp) ----
  // The chat changes asked for are commits: a refused write is their error.
  Result<model::Chat> create_chat(model::ChatMeta meta);
  Result<model::Chat> dm_with(const std::string& bot_id, std::optional<std::string> chat_id = std::nullopt);
  Result<void> delete_chat(const std::string& chat_id);
  Result<void> rename_chat(const std::string& chat_id, std::optional<std::string> title);
  // With `notice`, that notice is posted in the same commit when the edit
  // changed the chat.
  Result<void> update_chat_meta(const std::string& chat_id, const ChatEdit& edit,
                                std::optional<std::string> notice = std::nullopt);
  Result<void> mark_read(const std::string& chat_id, bool push);
  // A message of the process's own (a reply, a card, a notice, a message
  // from another Device): owed when the write fails (see save_state).
  void upsert_message(model::Message message, bool push);
  void remove_message(const std::string& chat_id, const std::string& message_id, bool push);
  std::optional<model::Message> message(const std::string& chat_id, const std::string& message_id);
  MessagePageOut message_page(const std::string& chat_id, const std::optional<std::string>& before,
                              std::uint64_t limit);
  bool history_is_partial(const std::string& chat_id);
  void record_usage(const std::string& chat_id, const std::string& model, const model::ReplyUsage& usage,
                    std::uint64_t context_window);
  void set_compaction(const std::string& chat_id, const std::string& bot_id,
                      std::optional<model::Compaction> compaction);
  void notice(const std::string& chat_id, const std::string& text);
  std::optional<model::Chat> chat(const std::string& chat_id) const;
  bool is_watching(const std::string& chat_id) const;
  void set_watched_chat(std::optional<std::string> chat_id);

  // ---- bots, routines, Devices, Auto-review (bots.cpp) ----
  // These are commits; `blobs` go with them (an avatar's file).
  Result<std::pair<model::Bot, model::Chat>> create_bot_with_dm(model::Bot bot,
                                                                std::optional<std::string> chat_id = std::nullopt,
                                                                std::vector<OutboxItem> blobs = {});
  Result<model::Bot> update_bot(const std::string& bot_id, const BotEdit& edit, std::vector<OutboxItem> blobs = {});
  Result<void> delete_bot(const std::string& bot_id);
  // Lists the avatar's blob for deletion on the relay; its local file goes
  // with remove_avatar_file once the change that dropped it is kept.
  void drop_avatar(State& state, const std::string& attachment_id);
  void remove_avatar_file(const std::string& attachment_id);
  std::optional<model::Bot> bot(const std::string& bot_id) const;
  Result<model::Routine> insert_routine(model::Routine routine);
  Result<model::Routine> update_routine(const std::string& routine_id, const RoutineEdit& edit);
  Result<void> delete_routine(const std::string& routine_id);
  std::optional<model::Routine> routine(const std::string& routine_id) const;
  std::vector<model::Routine> routines_of(const std::string& bot_id) const;
  Json routine_out(const model::Routine& routine);
  Result<void> rename_device(const std::string& name);
  std::optional<model::Device> device(const std::string& device_id) const;
  bool device_is_online(const std::string& device_id) const;
  model::AutoReview auto_review() const override;
  Result<void> set_auto_review(model::AutoReview settings) override;
  Result<void> add_auto_review_rule(model::AutoReviewRule rule);

  // ---- running jobs, live turns, steering, chat locks (jobs.cpp) ----
  // Registers a job (the job runtime's begin) and removes it (its finish).
  void add_running_job(const std::string& job_id, RunningJob job);
  // The removed entry, if any. With `only_remote`, an entry is removed only
  // while it stands for a wait on another Runner.
  std::optional<RunningJob> remove_running_job(const std::string& job_id, bool only_remote = false);
  void cancel_job(const std::string& job_id);
  std::vector<std::pair<std::string, std::string>> cancel_chat(const std::string& chat_id);
  std::vector<model::LiveTurn> turns_here();
  std::map<std::string, model::LiveTurn> known_turns();
  std::vector<Json> running_turns();
  void set_job_activity(const std::string& job_id, model::JobActivity activity);
  bool end_turn_activity(const std::string& chat_id, const std::string& bot_id);
  void set_device_turns(const std::string& device_id, std::vector<model::LiveTurn> turns);
  bool is_routine_running(const std::string& routine_id);
  void turns_changed();
  void register_steering_queue(const std::string& chat_id, const std::string& job_id,
                               tavrin_agent::agent::AgentMessageQueue queue);
  std::optional<tavrin_agent::agent::AgentMessageQueue> steering_queue(const std::string& chat_id);
  void unregister_steering_queue(const std::string& chat_id, const std::string& job_id);
  bool claim_steering_message(const std::string& chat_id, const std::string& message_id);
  tavrin_platform::AsyncMutex chat_lock(const std::string& chat_id);

  // ---- direct access for the code that owns each part ----
  // Runs `f` under the State lock; keep it short and synchronous.
  template <class F>
  auto with_state(F&& f) {
    std::lock_guard g(state_mu_);
    return f(state_);
  }
  State state_copy() const;
  // Only the fields the metadata row saves (Auto-review, last seq, machine
  // blob hash, credentials flag): enough for writes that save that row, at
  // a cost that does not grow with the roster.
  State metadata_copy() const;
  local_store::LocalStore& store() { return store_; }
  relay::RelayClient& relay() { return relay_; }
  // The App's background work (jobs, sign-ins, pushes, pairing waits, card
  // watchers, served requests, the sync and routine tasks): cancelled and
  // awaited before the App and the runtime go.
  tavrin_platform::TaskGroup& tasks() override { return tasks_; }
  // Runs the stop steps' `before`, cancels the background work and awaits
  // it, awaits the steps' `after`, then closes the pooled MCP servers and
  // awaits their end, each within `bound`; false when something did not
  // end in time (logged by name).
  tavrin_platform::Task<bool> stop_work(tavrin_platform::Clock::duration bound);

  // ---- the subsystems' slots (slots.hpp) ----
  // Only an installer passed to load installs; fetching a slot never
  // installed throws std::logic_error.
  template <class T, class... Args>
  T& install(Args&&... args) {
    return slots_.install<T>(std::forward<Args>(args)...);
  }
  template <class T>
  T& slot() {
    return slots_.get<T>();
  }
  // Adds a step to stop_work, after those added before it; at load only.
  void add_stop_step(StopStep step);
  // Adds what runs, in order of adding, right after delete_chat or
  // delete_bot took chats or a bot out of the roster, so that a subsystem
  // lets go of what belonged to them; at load only.
  void add_removal_step(std::function<void(App&)> step);
  template <class F>
  auto with_plugins(F&& f) {
    std::lock_guard g(plugins_mu_);
    return f(plugins_);
  }

  // The plugin operations' view of the application.
  std::filesystem::path home() const override { return config_.home; }
  Locked plugin_store() override { return Locked{std::unique_lock(plugins_mu_), plugins_}; }
  plugins::mcp::Pool& mcp_pool() override { return slot<plugins::mcp::Pool>(); }
  void emit_roster_summary() override;
  tavrin_platform::Notify& sync_wake() { return sync_wake_; }
  std::uint64_t sync_generation() const { return sync_generation_.load(); }
  // Raised only by wake_sync: the app asked for a fresh look at the relay.
  std::uint64_t wake_count() const { return wake_count_.load(); }
  // True at the first sync wake after `generation` was read from
  // sync_generation, also when that wake came before the call; false,
  // without throwing, when cancelled first (it loses the sync session's
  // race at nearly every pass).
  tavrin_platform::Task<bool> sync_woken_after(std::uint64_t generation);
  std::atomic<bool>& relay_connected() { return relay_connected_; }
  std::atomic<bool>& relay_update_required() { return relay_update_required_; }
  std::atomic<bool>& quiet() { return quiet_; }
  bool is_quiet() const { return quiet_.load(); }
  // Set when a pulled Device record names a Device presence has not seen;
  // the sync session takes it with an exchange and refreshes presence.
  std::atomic<bool>& presence_due() { return presence_due_; }
  config::Settings settings() const;

 private:
  // A message row on its way to the store: its JSON, shared with its event,
  // and its chat operation when it is pushed.
  struct Pending {
    model::Message message;
    std::shared_ptr<const std::string> json;
    std::optional<OutboxItem> item;
  };
  // A commit asked for is refused on a failed write; the process's own
  // change is owed; a retry writes what is owed.
  enum class Way { Answer, Owe, Retry };
  Result<void> write_change(Change change, Way way);
  Pending pending(model::Message message, bool push);
  // Under save_mu_: adds the messages to those owed (a newer version
  // replaces the one owed in place) and tells who waits for them.
  void owe_messages(std::vector<Pending> messages);
  // The owed version of a message, newer than the stored one.
  std::optional<model::Message> owed_message(const std::string& chat_id, const std::string& message_id) const;
  // Queues the item as the process's own change (see save_state).
  void queue_item(OutboxItem item, std::function<void(State&)> mark, bool whole_state);
  friend tavrin_platform::Task<void> keep_saving(std::shared_ptr<App> app, CancellationToken cancel,
                                                 SaveRetryDelays delays);
  std::optional<OutboxItem> roster_item();
  std::optional<OutboxItem> roster_item_of(const State& state);
  // This Device's record as a blob with the hash that marks it sent; none
  // without a key or when the hash says it went out already.
  std::optional<std::pair<OutboxItem, std::string>> machine_item(const model::Device& device);
  // The chat operation as a blob of its slot; none without a key.
  std::optional<OutboxItem> chat_op_item(const model::ChatBlob& op);
  std::optional<std::vector<std::uint8_t>> encrypt_chat_op(const model::ChatBlob& op);
  // The chat operation's text, encrypted for the relay; its plaintext is
  // wiped.
  std::optional<std::vector<std::uint8_t>> encrypt_chat_text(std::string text);
  // The relay blob of an Upsert of the message, from its JSON; none
  // without a key.
  std::optional<OutboxItem> chat_upsert_item(const model::Message& message, const std::string& json);
  std::filesystem::path files_dir() const { return config_.home / "files"; }
  // Runs the removal steps.
  void left_roster();

  config::Config config_;
  mutable std::mutex settings_mu_;
  config::Settings settings_;
  mutable std::mutex identity_mu_;
  std::optional<keys::IdentityFile> identity_;
  mutable std::mutex machine_mu_;
  std::optional<keys::MachineFile> machine_;
  mutable std::mutex credentials_mu_;
  credentials::Credentials credentials_;
  mutable std::mutex state_mu_;
  State state_;
  local_store::LocalStore store_;
  // Orders every write of the State, so that an older copy never lands
  // after a newer one, and guards what a failed write left owed.
  std::mutex save_mu_;
  struct Owed {
    OutboxItem item;
    std::function<void(State&)> mark;
  };
  bool state_unsaved_ = false;
  std::vector<Owed> unsaved_items_;
  // Changed under save_mu_ and owed_mu_, read under either.
  std::vector<Pending> unsaved_messages_;
  mutable std::mutex owed_mu_;
  // The chats that have a message owed.
  tavrin_platform::WatchSender<std::vector<std::string>> owed_chats_{{}};
  std::uint32_t save_failures_ = 0;
  tavrin_platform::Notify save_retry_;
  tavrin_platform::Broadcast<events::Event> events_{kEventSlots};
  relay::RelayClient relay_;
  tavrin_platform::Notify sync_wake_;
  std::atomic<std::uint64_t> sync_generation_{0};
  std::atomic<std::uint64_t> wake_count_{0};
  struct WakeWaiters {
    std::mutex mu;
    tavrin_platform::detail::WaitQueue queue;
  };
  std::shared_ptr<WakeWaiters> wake_waiters_ = std::make_shared<WakeWaiters>();
  // Raises the generation, then wakes every waiter of the sync wake.
  void fire_sync_wake();
  std::mutex message_mu_;
  mutable std::mutex relay_problem_mu_;
  std::optional<events::RelayProblem> relay_problem_;
  std::mutex provider_auth_mu_;
  CancellationToken provider_auth_;
  mutable std::mutex running_jobs_mu_;
  std::unordered_map<std::string, RunningJob> running_jobs_;
  std::mutex live_turns_mu_;
  std::map<std::string, model::LiveTurn> live_turns_;
  std::mutex steering_mu_;
  std::unordered_map<std::string, std::pair<std::string, tavrin_agent::agent::AgentMessageQueue>> steering_queues_;
  std::mutex chat_locks_mu_;
  std::unordered_map<std::string, tavrin_platform::AsyncMutex> chat_locks_;
  mutable std::mutex watched_mu_;
  std::optional<std::string> watched_chat_;
  mutable std::mutex plugins_mu_;
  plugins::Store plugins_;
  std::shared_ptr<tavrin_platform::http::Client> http_;
  std::atomic<bool> relay_connected_{false};
  std::atomic<bool> relay_update_required_{false};
  std::atomic<bool> quiet_{false};
  std::atomic<bool> presence_due_{false};
  int home_lock_fd_ = -1;  // the data directory's lock while serving
  std::vector<StopStep> stop_steps_;
  std::vector<std::function<void(App&)>> removal_steps_;
  // The subsystems' parts: destroyed right after tasks_ (declared last, so
  // cancelled first) and before the store, the relay client and the rest of
  // the kernel, which their destructors may still reach.
  Slots slots_;
  tavrin_platform::TaskGroup tasks_{"app"};
};

}  // namespace tavrin::app
