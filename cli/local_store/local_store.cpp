#include "cli/local_store/local_store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "cli/config/config.hpp"
#include "cli/local_store/connection.hpp"
#include "cli/local_store/schema.hpp"
#include "cli/local_store/search_prefilter.hpp"
#include "cli/local_store/store_image.hpp"
#include "platform/log.hpp"

namespace tavrin::local_store {

namespace fs = std::filesystem;

namespace {

// Every table, in the order `clear` empties them.
constexpr const char* kTables[] = {
    "metadata",      "devices",  "bots",         "chats",  "routines",  "group_deletes", "blob_deletes",
    "device_seen",   "applied_blobs", "messages", "message_chats", "chat_history", "outbox", "sent_jobs",
    "device_turns",  "replay_ids"};

constexpr const char* kStoreTarget = "tavrin::local_store";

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

// Whether nothing at all is at `path` (not even a dangling link).
bool nothing_at(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// A missing store is put in place whole from the empty store's image, so
// that its open reads the schema once instead of creating it: SQLite parses
// each CREATE twice (to run it, then to rebuild its schema from the stored
// text), most of a fresh home's start-up. The image is placed only where
// nothing is, neither the store nor a companion: a log left beside a removed
// store would be replayed onto the image. Another process creating the store
// meanwhile wins, and its store is opened; where the image cannot be placed,
// the store is created from the statements as ever.
bool place_empty_store(const fs::path& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = path;
    p += suffix;
    if (!nothing_at(p)) return false;
  }
  auto placed = config::place_new_private_file(path, empty_store_image());
  if (!placed) {
    tavrin_platform::log::debug(kStoreTarget, "placing the empty store", {{"error", placed.error().message}});
    return false;
  }
  return *placed == config::NewFile::placed;
}

// Whether the store already holds every table and index the schema
// statements would create, at their version: the statements would then
// change nothing, and are neither parsed again nor given the write lock.
bool holds_whole_schema(SQLite::Database& db) {
  if (db.execAndGet("PRAGMA user_version").getInt64() != empty_store_user_version()) return false;
  SQLite::Statement st(db, "SELECT type, name FROM sqlite_schema");
  std::vector<std::pair<std::string, std::string>> held;
  while (st.executeStep()) held.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getString());
  for (const auto& object : empty_store_objects()) {
    const bool found = std::any_of(held.begin(), held.end(), [&](const auto& h) {
      return h.first == object.type && h.second == object.name;
    });
    if (!found) return false;
  }
  return true;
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
  const bool placed = place_empty_store(path);
  std::error_code size_error;
  const bool fresh = !placed && (fs::file_size(path, size_error) == 0 || size_error);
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
  // Before any statement that reads the file: the first read of a store
  // another process is opening at the same moment (its WAL still being set
  // up, its schema being written) waits for that process's lock instead of
  // failing at once with "database is locked".
  inner->db.exec("PRAGMA busy_timeout = 5000");
  inner->db.exec(fresh ? "PRAGMA synchronous = OFF" : "PRAGMA synchronous = NORMAL");
  inner->db.exec(kPragmas);
  if (!holds_whole_schema(inner->db)) {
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
