// The outbox of relay blobs, the applied-blob list and the sent jobs.
#include <sqlite3.h>

#include <mutex>

#include "cli/local_store/connection.hpp"
#include "cli/local_store/outbox_tx.hpp"

namespace tavrin::local_store {

namespace {

constexpr std::int64_t kAppliedBlobsKept = 2000;

// The bytes are not copied (a queued file may be 100 MB): every statement
// bound here runs while the bound item is alive, and a cached one has its
// bindings cleared when its use ends.
void bind_bytes(SQLite::Statement& st, int index, const std::vector<std::uint8_t>& bytes) {
  // A zero-length blob needs a non-null pointer, or SQLite stores NULL.
  static const std::uint8_t kEmpty = 0;
  st.bindNoCopy(index, bytes.empty() ? &kEmpty : bytes.data(), static_cast<int>(bytes.size()));
}

std::vector<std::uint8_t> column_bytes(const SQLite::Statement& st, int index) {
  auto col = st.getColumn(index);
  if (!col.isBlob()) throw StoreError("reading column " + std::string(st.getColumnName(index)), "expected a blob");
  const auto* data = static_cast<const std::uint8_t*>(col.getBlob());
  return std::vector<std::uint8_t>(data, data + col.getBytes());
}

// Above this size a queued item's bytes are read from its row through an
// incremental blob read, straight into the item: a column read would make
// SQLite assemble a copy of its own first, twice the item in all (a queued
// file may be 100 MB). Writing one cannot go the same way: a zero blob
// that other columns follow in the row is made whole in memory all the same.
constexpr std::int64_t kLargeItemBytes = 1 << 20;

std::vector<std::uint8_t> read_outbox_ciphertext(SQLite::Database& db, std::int64_t position) {
  sqlite3_blob* blob = nullptr;
  std::vector<std::uint8_t> bytes;
  int rc = sqlite3_blob_open(db.getHandle(), "main", "outbox", "ciphertext", position, 0, &blob);
  if (rc == SQLITE_OK) {
    bytes.resize(static_cast<std::size_t>(sqlite3_blob_bytes(blob)));
    rc = sqlite3_blob_read(blob, bytes.data(), static_cast<int>(bytes.size()), 0);
  }
  const std::string cause = rc == SQLITE_OK ? std::string() : sqlite3_errmsg(db.getHandle());
  sqlite3_blob_close(blob);  // a read-only handle has nothing left to fail on
  if (rc != SQLITE_OK) throw StoreError("reading a queued item", cause);
  return bytes;
}

// Binds ?1 id, ?2 kind, ?3 recipient, ?4 ciphertext, ?5 slot_name,
// ?6 slot_keep_first, ?7 group_name.
void bind_item(SQLite::Statement& st, const app::OutboxItem& item) {
  st.bind(1, item.id);
  st.bind(2, item.kind);
  bind_optional(st, 3, item.recipient);
  bind_bytes(st, 4, item.ciphertext);
  bind_optional(st, 5, item.slot ? std::optional<std::string>(item.slot->name) : std::nullopt);
  st.bind(6, item.slot && item.slot->keep_first ? 1 : 0);
  bind_optional(st, 7, item.group_name);
}

}  // namespace

// Each streamed publication queues a blob, so this runs once per published
// paragraph: its statements stay prepared. The highest position, the id's
// look-up and the trim each take a few steps of the position index or the
// id key. The count does not: SQLite counts the cells of every leaf page
// of the smallest index, a few pages at the rows kept. A count kept
// beside the table would have to follow the State's own rewrite of it.
void append_applied_blob_tx(LocalStore::Inner& inner, const std::string& blob_id) {
  std::int64_t next = 0;
  {
    CachedStatement q(inner, "SELECT COALESCE(MAX(position), 0) + 1 FROM applied_blobs");
    q->executeStep();
    next = column_int(*q, 0);
  }
  // How many rows there are once this id is in: an id already applied only
  // moves to the newest end.
  std::int64_t stored = 0;
  {
    CachedStatement q(inner, "SELECT COUNT(*) FROM applied_blobs");
    q->executeStep();
    stored = column_int(*q, 0);
  }
  {
    CachedStatement q(inner, "SELECT 1 FROM applied_blobs WHERE id = ?1");
    q->bind(1, blob_id);
    if (!q->executeStep()) ++stored;
  }
  {
    CachedStatement up(inner,
                       "INSERT INTO applied_blobs (id, position) VALUES (?1, ?2) "
                       "ON CONFLICT(id) DO UPDATE SET position = excluded.position");
    up->bind(1, blob_id);
    up->bind(2, next);
    up->exec();
  }

  // Everything older than the oldest of the newest ones kept; no row is
  // deleted while no more are stored. That oldest kept position is found
  // counting from the oldest end, `stored - kept` rows in: the same place
  // as the kept-th from the newest end, ties and all, in a few steps of
  // the index.
  if (stored <= kAppliedBlobsKept) return;
  CachedStatement trim(inner,
                       "DELETE FROM applied_blobs WHERE position < "
                       "(SELECT position FROM applied_blobs ORDER BY position LIMIT 1 OFFSET ?1)");
  trim->bind(1, stored - kAppliedBlobsKept);
  trim->exec();
}

void queue_outbox_tx(LocalStore::Inner& inner, const app::OutboxItem& item) {
  if (item.slot) {
    std::optional<std::int64_t> position;
    {
      CachedStatement find(inner, "SELECT position FROM outbox WHERE slot_name = ?1");
      find->bind(1, item.slot->name);
      if (find->executeStep()) position = column_int(*find, 0);
    }
    if (position) {
      // The row holds the slot's name already: leaving it out of the
      // update leaves the slot's index unwritten.
      CachedStatement over(inner,
                           "UPDATE outbox SET id = ?1, kind = ?2, recipient = ?3, ciphertext = ?4, "
                           "slot_keep_first = ?6, group_name = ?7 WHERE position = ?8 AND slot_name = ?5");
      bind_item(*over, item);
      over->bind(8, *position);
      over->exec();
      return;
    }
  }
  CachedStatement ins(inner,
                      "INSERT INTO outbox (id, kind, recipient, ciphertext, slot_name, slot_keep_first, "
                      "group_name) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  bind_item(*ins, item);
  ins->exec();
}

std::optional<app::OutboxItem> LocalStore::first_outbox() {
  auto head = outbox_head(1, 0);
  if (head.empty()) return std::nullopt;
  return std::move(head.front());
}

std::vector<app::OutboxItem> LocalStore::outbox_head(std::size_t max_items, std::size_t max_bytes) {
  std::vector<app::OutboxItem> items;
  if (max_items == 0) return items;
  std::lock_guard lock(inner_->mutex);
  // The drain reads the queue's head once per batch: kept prepared. The
  // length comes before the bytes so that an item over the budget is not
  // read at all; a large one's bytes are read apart (see
  // read_outbox_ciphertext).
  CachedStatement cached(*inner_,
                         "SELECT id, kind, recipient, length(ciphertext), slot_name, slot_keep_first, group_name, "
                         "CASE WHEN length(ciphertext) <= ?2 THEN ciphertext END, position "
                         "FROM outbox ORDER BY position LIMIT ?1");
  auto& st = *cached;
  st.bind(1, static_cast<std::int64_t>(max_items));
  st.bind(2, kLargeItemBytes);
  std::size_t bytes = 0;
  while (st.executeStep()) {
    const auto size = static_cast<std::size_t>(column_int(st, 3));
    if (!items.empty() && bytes + size > max_bytes) break;
    bytes += size;
    app::OutboxItem item;
    item.id = column_text(st, 0);
    item.kind = column_text(st, 1);
    item.recipient = column_optional_text(st, 2);
    if (auto slot_name = column_optional_text(st, 4)) {
      item.slot = app::OutboxSlot{*slot_name, column_int(st, 5) != 0};
    }
    item.group_name = column_optional_text(st, 6);
    item.ciphertext = st.getColumn(7).isNull() ? read_outbox_ciphertext(inner_->db, column_int(st, 8))
                                               : column_bytes(st, 7);
    items.push_back(std::move(item));
  }
  return items;
}

bool LocalStore::outbox_holds(const std::string& blob_id) {
  std::lock_guard lock(inner_->mutex);
  // Asked once per item the drain sends: kept prepared.
  CachedStatement cached(*inner_, "SELECT 1 FROM outbox WHERE id = ?1");
  cached->bind(1, blob_id);
  return cached->executeStep();
}

void LocalStore::drop_outbox_group(const std::string& group_name) {
  std::lock_guard lock(inner_->mutex);
  SQLite::Statement st(inner_->db, "DELETE FROM outbox WHERE group_name = ?1");
  st.bind(1, group_name);
  st.exec();
}

void LocalStore::insert_sent_job(const app::SentJob& job) {
  std::lock_guard lock(inner_->mutex);
  SQLite::Statement st(inner_->db,
                       "INSERT OR REPLACE INTO sent_jobs (id, chat_id, bot_id, routine_id, runner_id, sent_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  st.bind(1, job.id);
  st.bind(2, job.chat_id);
  st.bind(3, job.bot_id);
  bind_optional(st, 4, job.routine_id);
  st.bind(5, job.runner_id);
  st.bind(6, job.sent_at);
  st.exec();
}

void LocalStore::remove_sent_job(const std::string& job_id) {
  std::lock_guard lock(inner_->mutex);
  SQLite::Statement st(inner_->db, "DELETE FROM sent_jobs WHERE id = ?1");
  st.bind(1, job_id);
  st.exec();
}

std::vector<app::SentJob> LocalStore::sent_jobs() {
  std::lock_guard lock(inner_->mutex);
  SQLite::Statement st(inner_->db,
                       "SELECT id, chat_id, bot_id, routine_id, runner_id, sent_at FROM sent_jobs ORDER BY sent_at");
  std::vector<app::SentJob> jobs;
  while (st.executeStep()) {
    app::SentJob job;
    job.id = column_text(st, 0);
    job.chat_id = column_text(st, 1);
    job.bot_id = column_text(st, 2);
    job.routine_id = column_optional_text(st, 3);
    job.runner_id = column_text(st, 4);
    job.sent_at = column_real(st, 5);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

void LocalStore::remember_replay_id(const std::string& kind, const std::string& id, std::size_t kept) {
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  auto& db = tx.db();
  SQLite::Statement up(db,
                       "INSERT INTO replay_ids (kind, id, position) VALUES (?1, ?2, "
                       "(SELECT COALESCE(MAX(position), 0) + 1 FROM replay_ids WHERE kind = ?1)) "
                       "ON CONFLICT(kind, id) DO NOTHING");
  up.bind(1, kind);
  up.bind(2, id);
  up.exec();
  SQLite::Statement trim(db,
                         "DELETE FROM replay_ids WHERE kind = ?1 AND position <= "
                         "(SELECT position FROM replay_ids WHERE kind = ?1 ORDER BY position DESC LIMIT 1 OFFSET ?2)");
  trim.bind(1, kind);
  trim.bind(2, static_cast<std::int64_t>(kept));
  trim.exec();
  tx.commit();
}

std::vector<std::string> LocalStore::replay_ids(const std::string& kind) {
  std::lock_guard lock(inner_->mutex);
  SQLite::Statement st(inner_->db, "SELECT id FROM replay_ids WHERE kind = ?1 ORDER BY position");
  st.bind(1, kind);
  std::vector<std::string> ids;
  while (st.executeStep()) ids.push_back(column_text(st, 0));
  return ids;
}

}  // namespace tavrin::local_store
