// The local store: one SQLite database (tavrin.sqlite3 in the data
// directory) with a write-ahead log, behind one connection and one lock.
// Every operation takes the lock for its whole run; writers of more than
// one statement run in one transaction that is rolled back on failure.
// Failures are thrown: SQLite errors as SQLite::Exception (a
// std::runtime_error), decoding and opening failures as StoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/model/outbox_item.hpp"
#include "cli/model/state.hpp"
#include "cli/model/message.hpp"

namespace SQLite {
class Database;
}

namespace tavrin::local_store {

// A failure with the operation's context in front of its cause:
// "{context}: {cause}".
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string context, const std::string& cause);
  const std::string& context() const { return context_; }

 private:
  std::string context_;
};

// The result of storing a message.
struct Upsert {
  std::optional<model::Message> previous;  // the version stored before, if any
  bool changed = false;                    // whether the row was written
};

// One message row of a commit: the message and its JSON as record::to_text
// writes it.
struct MessageRow {
  const model::Message* message = nullptr;
  std::shared_ptr<const std::string> json;
};

// What goes with a commit's message rows into its transaction (see
// LocalStore::commit).
struct CommitPlan {
  // The state whose rows are written; none: no state row at all.
  const app::State* state = nullptr;
  // Every saved field of it, as save_state writes them; else the metadata,
  // Devices and chats rows that a queued item's transaction writes.
  bool whole_state = false;
  // Queued in this order, each id recorded as applied.
  std::vector<const app::OutboxItem*> items;
  // Chats whose messages, history place and queued blobs are deleted.
  std::vector<std::string> deleted_chats;
};
// Asked inside the transaction, once the rows are written, with what each
// row held before and whether it changed.
using Plan = std::function<CommitPlan(const std::vector<Upsert>&)>;

// A page of history, oldest first.
struct MessagePage {
  std::vector<model::Message> messages;
  bool has_older = false;
};

// Messages in conversation order for the model.
struct MessageContext {
  std::vector<model::Message> messages;
  bool anchor_used = false;
};

struct MessageSearchHit {
  std::string chat_id;
  std::string message_id;
  std::string snippet;
  model::Author author;
  double created_at = 0;  // creation time, not sort time

  bool operator==(const MessageSearchHit&) const = default;
};

class LocalStore {
 public:
  // Opens (creating when missing) the database file at `path`, configures the
  // connection and creates every missing table and index. The file and its
  // -wal and -shm companions are owner-only (0600) from the moment they exist.
  static LocalStore open(const std::filesystem::path& path);

  LocalStore(LocalStore&&) noexcept;
  LocalStore& operator=(LocalStore&&) noexcept;
  ~LocalStore();

  // Deletes every row of every table (one transaction) and truncates the
  // write-ahead log. Outbox positions keep growing after a clear.
  void clear();

  // ---- persisted state ----
  // Rebuilds the state; a row that does not decode fails the whole load.
  app::State load_state();
  // Writes only what changed since the stored rows (the metadata row always).
  void save_state(const app::State& state);
  // save_state plus every message, history place and queued chat blob of the
  // listed chats, in one transaction.
  void save_state_deleting_chats(const app::State& state, const std::vector<std::string>& chat_ids);
  // Deletes the messages and queued chat blobs of chats not listed.
  void retain_chats(const std::vector<std::string>& chat_ids);
  // An empty list removes the Device's row.
  void set_device_turns(const std::string& device_id, const std::vector<model::LiveTurn>& turns);

  // ---- outbox, applied blobs, sent jobs ----
  // Queues the item with the metadata, Device and chat rows of the state and
  // records its id as applied, in one transaction.
  void queue_outbox_with_state(const app::OutboxItem& item, const app::State& state);
  // The same with every saved field of the state (save_state's writes), so
  // a roster change and the blob that carries it are stored together.
  void queue_outbox_with_whole_state(const app::OutboxItem& item, const app::State& state);
  // Every saved field of the state with each item in order (an empty list
  // is save_state), each id recorded as applied, in one transaction.
  void queue_outbox_items_with_whole_state(const std::vector<const app::OutboxItem*>& items,
                                           const app::State& state);
  // Removes an uploaded or dropped item with the metadata row of the state.
  void remove_outbox_with_state(const std::string& blob_id, const app::State& state);
  // The same for several items, in one transaction. An id no longer queued
  // (its slot was overwritten, its group dropped) removes nothing.
  void remove_outbox_items_with_state(const std::vector<std::string>& blob_ids, const app::State& state);
  std::optional<app::OutboxItem> first_outbox();
  // The oldest queued items in upload order: at most `max_items` and no
  // more than `max_bytes` of ciphertext in all (a queued file may be
  // 100 MB), though always the first item.
  std::vector<app::OutboxItem> outbox_head(std::size_t max_items, std::size_t max_bytes);
  // Whether an item of this id is queued (not overwritten in its slot, not
  // dropped with its group).
  bool outbox_holds(const std::string& blob_id);
  void drop_outbox_group(const std::string& group_name);
  void insert_sent_job(const app::SentJob& job);
  void remove_sent_job(const std::string& job_id);
  // Every sent job, oldest `sent_at` first.
  std::vector<app::SentJob> sent_jobs();

  // ---- ids taken in once (requests, jobs), by kind ----
  // Records the id as the newest of its kind and keeps only the newest `kept`.
  void remember_replay_id(const std::string& kind, const std::string& id, std::size_t kept);
  // The kind's ids, oldest first.
  std::vector<std::string> replay_ids(const std::string& kind);

  // ---- relay place before which a chat's older history is still missing ----
  std::optional<std::int64_t> history_before(const std::string& chat_id);
  // The chats that have a place, sorted.
  std::vector<std::string> chats_with_history_before();
  // None deletes the chat's place.
  void set_history_before(const std::string& chat_id, std::optional<std::int64_t> place);

  // ---- message history ----
  Upsert upsert(const model::Message& message);
  // One transaction that lands whole or not at all: the rows in order (a
  // row whose stored JSON is identical stays unwritten), then what `plan`
  // says goes with them. The results follow the rows' order.
  std::vector<Upsert> commit(const std::vector<MessageRow>& rows, const Plan& plan);
  // Inserts older history before every stored message of each chat; pass it
  // newest first for chronological order.
  void insert_older(const std::vector<model::Message>& messages);
  bool remove(const std::string& chat_id, const std::string& message_id);
  std::optional<model::Message> message(const std::string& chat_id, const std::string& message_id);
  std::vector<model::Message> all(const std::string& chat_id);
  // At most `limit` messages before the anchor (the newest when there is none
  // or it is not stored).
  MessagePage page(const std::string& chat_id, const std::optional<std::string>& anchor, std::uint64_t limit);
  std::vector<model::Message> messages_after(const std::string& chat_id, const std::string& anchor);
  // Reads one stored text as those reads do (StoreError when it does not).
  static model::Message decode_stored(std::string_view json);
  // After a stored anchor; else the last `limit` when bounded; else all.
  MessageContext context(const std::string& chat_id, const std::optional<std::string>& anchor, bool bounded,
                         std::uint64_t limit);
  std::int64_t count_after(const std::string& chat_id, const std::optional<std::string>& anchor);

  // ---- message queries and search ----
  std::int64_t heard_count(const std::string& chat_id, const std::string& bot_id);
  std::int64_t new_count_since_bot_spoke(const std::string& chat_id, const std::string& bot_id);
  std::optional<model::Message> last_bot_text(const std::string& chat_id, const std::string& bot_id);
  std::optional<std::string> last_user_text(const std::string& chat_id, const std::string& anchor_id);
  std::optional<std::int64_t> last_user_at();
  std::optional<model::Message> request_at(const std::string& chat_id, const std::string& anchor_id);
  std::vector<model::Message> text_messages(const std::string& chat_id, std::optional<std::int64_t> from,
                                            std::optional<std::int64_t> to);
  // The command rows and every bot message stored unfinished (thinking,
  // streaming or failed), in one pass over two short indexes: what a
  // process that ended may have left open.
  std::vector<model::Message> open_rows();
  std::optional<std::string> last_at_or_before(const std::string& chat_id, std::uint64_t at_ms);
  // Newest creation first, at most `limit` (at least 1) hits.
  std::vector<MessageSearchHit> search_messages(std::string_view query, std::size_t limit);

  // The connection under the store's lock, for code of this module and tests.
  struct Inner;

 private:
  explicit LocalStore(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace tavrin::local_store
