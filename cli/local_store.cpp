#include "cli/local_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/local_store/connection.hpp"
#include "cli/local_store/search_prefilter.hpp"

namespace tavrin::local_store {

namespace fs = std::filesystem;

namespace {

// The connection's settings (its synchronous mode is set apart, see open).
// The journal switches to WAL before any table is written, so that the
// tables below are created in one WAL commit.
constexpr const char* kPragmas = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA foreign_keys = ON;
PRAGMA busy_timeout = 5000;
PRAGMA journal_size_limit = 16777216;
)sql";

// Every table and index (each index right after its table), then the schema
// version, in one transaction: a fresh home is written once instead of once
// per statement. Existing tables are left as they are.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS metadata (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  auto_review_json TEXT NOT NULL,
  last_seq INTEGER NOT NULL,
  machine_blob_hash TEXT,
  credentials_uploaded INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS devices (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS bots (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS chats (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS routines (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS group_deletes (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS blob_deletes (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS device_seen (id TEXT PRIMARY KEY NOT NULL, seen_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS applied_blobs (id TEXT PRIMARY KEY NOT NULL, position INTEGER NOT NULL);
-- Every queued blob moves its id to the newest end and trims the oldest:
-- both ends are found in this index instead of by a pass over every row.
-- A home made before it gets it on its next open, like any missing table.
CREATE INDEX IF NOT EXISTS applied_blobs_position ON applied_blobs (position);
CREATE TABLE IF NOT EXISTS chat_history (chat_id TEXT PRIMARY KEY NOT NULL, before_place INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY NOT NULL,
  chat_id TEXT NOT NULL,
  position INTEGER NOT NULL,
  sort_at REAL NOT NULL,
  created_at REAL NOT NULL,
  author_kind TEXT NOT NULL,
  author_bot_id TEXT,
  body_kind TEXT NOT NULL,
  is_complete INTEGER NOT NULL,
  text_nonempty INTEGER NOT NULL,
  message_json TEXT NOT NULL,
  UNIQUE (chat_id, position)
);
CREATE INDEX IF NOT EXISTS messages_chat_position ON messages (chat_id, position);
CREATE INDEX IF NOT EXISTS messages_chat_order ON messages (chat_id, sort_at, position);
CREATE INDEX IF NOT EXISTS messages_author ON messages (author_kind, author_bot_id, created_at);
CREATE TABLE IF NOT EXISTS outbox (
  position INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT UNIQUE NOT NULL,
  kind TEXT NOT NULL,
  recipient TEXT,
  ciphertext BLOB NOT NULL,
  slot_name TEXT,
  slot_keep_first INTEGER NOT NULL DEFAULT 0,
  group_name TEXT
);
CREATE UNIQUE INDEX IF NOT EXISTS outbox_slot ON outbox (slot_name) WHERE slot_name IS NOT NULL;
CREATE TABLE IF NOT EXISTS device_turns (id TEXT PRIMARY KEY NOT NULL, json TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS sent_jobs (
  id TEXT PRIMARY KEY NOT NULL,
  chat_id TEXT NOT NULL,
  bot_id TEXT NOT NULL,
  routine_id TEXT,
  runner_id TEXT NOT NULL,
  sent_at REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS replay_ids (
  kind TEXT NOT NULL,
  id TEXT NOT NULL,
  position INTEGER NOT NULL,
  PRIMARY KEY (kind, id)
);
CREATE INDEX IF NOT EXISTS replay_ids_order ON replay_ids (kind, position);
PRAGMA user_version = 1;
)sql";

// Every table, in the order `clear` empties them.
constexpr const char* kTables[] = {
    "metadata",      "devices",  "bots",         "chats",  "routines",  "group_deletes", "blob_deletes",
    "device_seen",   "applied_blobs", "messages", "chat_history", "outbox", "sent_jobs", "device_turns", "replay_ids"};

constexpr fs::perms kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// The data directory's files are never reached through a link: a link in
// the store's place would have its target chmodded (as root, that locks
// other users out of it), and a dangling one would have the store created
// wherever it points.
[[noreturn]] void refuse_link(const fs::path& path) {
  throw std::runtime_error(path.string() + " is a symbolic link; move it away or replace it with the file itself");
}

// Creates the database file owner-only before SQLite sees it, so the chat
// history is never readable by others, not even for a moment. SQLite gives
// its -wal and -shm files the database file's mode, so they follow.
void create_private_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == ELOOP) refuse_link(path);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "creating the database file");
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) throw std::system_error(err, std::generic_category(), "setting the database file's mode");
}

// Companions left by an earlier process may carry a wider mode; a link in
// a companion's place is refused like one in the store's.
void restrict_companions(const fs::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    fs::path p = path;
    p += suffix;
    std::error_code ec;
    const auto status = fs::symlink_status(p, ec);
    if (fs::is_symlink(status)) refuse_link(p);
    if (fs::exists(status)) fs::permissions(p, kOwnerOnly, fs::perm_options::replace);
  }
}

}  // namespace

StoreError::StoreError(std::string context, const std::string& cause)
    : std::runtime_error(context + ": " + cause), context_(std::move(context)) {}

// ---- the transaction rule ----

bool in_transaction(SQLite::Database& db) { return sqlite3_get_autocommit(db.getHandle()) == 0; }

Tx::Tx(SQLite::Database& db) : db_(db) { db_.exec("BEGIN DEFERRED"); }

Tx::~Tx() {
  if (!done_ && in_transaction(db_)) db_.tryExec("ROLLBACK");
}

void Tx::commit() {
  done_ = true;
  try {
    db_.exec("COMMIT");
  } catch (...) {
    if (in_transaction(db_)) db_.tryExec("ROLLBACK");
    throw;
  }
  if (in_transaction(db_)) db_.tryExec("ROLLBACK");
}

// ---- cached statements ----

namespace {
SQLite::Statement& prepared(LocalStore::Inner& inner, std::string_view sql) {
  auto& slot = inner.statements[sql];
  if (!slot) slot = std::make_unique<SQLite::Statement>(inner.db, std::string(sql));
  return *slot;
}
}  // namespace

CachedStatement::CachedStatement(LocalStore::Inner& inner, std::string_view sql) : st_(prepared(inner, sql)) {}

CachedStatement::~CachedStatement() {
  st_.tryReset();
  // sqlite3_clear_bindings only sets every parameter to NULL and always
  // succeeds, so this cannot throw out of the destructor.
  st_.clearBindings();
}

// ---- binding and column helpers ----

void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value) {
  if (value) {
    st.bind(index, *value);
  } else {
    st.bind(index);
  }
}

namespace {
[[noreturn]] void wrong_type(const SQLite::Statement& st, int index, const char* expected) {
  throw StoreError("reading column " + std::string(st.getColumnName(index)),
                   std::string("expected ") + expected);
}
}  // namespace

std::optional<std::string> column_optional_text(const SQLite::Statement& st, int index) {
  auto col = st.getColumn(index);
  if (col.isNull()) return std::nullopt;
  if (!col.isText()) wrong_type(st, index, "text or NULL");
  return col.getString();
}

std::string column_text(const SQLite::Statement& st, int index) {
  auto col = st.getColumn(index);
  if (!col.isText()) wrong_type(st, index, "text");
  return col.getString();
}

std::string_view column_text_view(const SQLite::Statement& st, int index) {
  auto col = st.getColumn(index);
  if (!col.isText()) wrong_type(st, index, "text");
  const char* text = col.getText();
  return std::string_view(text, static_cast<std::size_t>(col.getBytes()));
}

std::int64_t column_int(const SQLite::Statement& st, int index) {
  auto col = st.getColumn(index);
  if (!col.isInteger()) wrong_type(st, index, "an integer");
  return col.getInt64();
}

double column_real(const SQLite::Statement& st, int index) {
  auto col = st.getColumn(index);
  if (!col.isFloat() && !col.isInteger()) wrong_type(st, index, "a number");
  return col.getDouble();
}

// ---- opening and clearing ----

LocalStore::LocalStore(std::unique_ptr<Inner> inner) : inner_(std::move(inner)) {}
LocalStore::LocalStore(LocalStore&&) noexcept = default;
LocalStore& LocalStore::operator=(LocalStore&&) noexcept = default;
LocalStore::~LocalStore() = default;

LocalStore LocalStore::open(const fs::path& requested) {
  if (requested.has_parent_path()) fs::create_directories(requested.parent_path());

  // An absolute path starts with "/", so SQLite never reads it as a "file:" URI.
  const fs::path path = fs::absolute(requested);
  std::unique_ptr<Inner> inner;
  std::error_code size_error;
  const bool fresh = fs::file_size(path, size_error) == 0 || size_error;
  try {
    create_private_file(path);
    restrict_companions(path);
    inner = std::make_unique<Inner>(SQLite::Database(
        path.string(),
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
  } catch (const std::exception& e) {
    throw StoreError("opening " + requested.string(), e.what());
  }

  // A fresh file holds nothing to lose: its switch to WAL and its tables are
  // written without waiting for the disk (start-up would otherwise wait on
  // six syncs). A crash meanwhile leaves an empty or a whole schema, which
  // the next open completes; every later commit has the normal guarantee.
  inner->db.exec(fresh ? "PRAGMA synchronous = OFF" : "PRAGMA synchronous = NORMAL");
  inner->db.exec(kPragmas);
  // Takes the write lock up front: a deferred transaction that reads the
  // schema and then writes could not wait for another process's writer.
  inner->db.exec("BEGIN IMMEDIATE");
  try {
    inner->db.exec(kSchema);
    inner->db.exec("COMMIT");
  } catch (...) {
    if (in_transaction(inner->db)) inner->db.tryExec("ROLLBACK");
    throw;
  }
  if (fresh) inner->db.exec("PRAGMA synchronous = NORMAL");
  // Reads through a mapping of the file: a search that scans every message
  // then reads the system's cached pages in place instead of copying each
  // page into the connection's small cache again.
  inner->db.exec("PRAGMA mmap_size = 1073741824");
  register_search_prefilter(inner->db);

  restrict_companions(path);
  return LocalStore(std::move(inner));
}

void LocalStore::clear() {
  std::lock_guard lock(inner_->mutex);
  auto& db = inner_->db;
  Tx tx(db);
  for (const char* table : kTables) db.exec(std::string("DELETE FROM ") + table);
  tx.commit();
  db.exec("PRAGMA wal_checkpoint(TRUNCATE);");
}

}  // namespace tavrin::local_store
