// Internal to the local store: the locked connection, the transaction rule
// and small binding helpers shared by the store's operation files.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli/local_store/local_store.hpp"
#include "cli/model/message.hpp"

namespace tavrin::local_store {

struct LocalStore::Inner {
  explicit Inner(SQLite::Database d) : db(std::move(d)) {}
  std::mutex mutex;
  SQLite::Database db;
  // Statements of the hot paths, prepared once (declared after the
  // connection, so they are finalized before it closes).
  std::unordered_map<std::string_view, std::unique_ptr<SQLite::Statement>> statements;
  // The message this connection wrote last and the JSON it stored. A
  // streamed reply is written again at every paragraph end, and each write
  // needs the version before it: when the stored row still holds these
  // bytes, they are known to decode to this message, which is then taken
  // instead of decoding the row again.
  struct Written {
    std::shared_ptr<const std::string> json;
    model::Message message;
  };
  std::optional<Written> last_written;

  // The connection of `store`, for the module's reads that are not members.
  static Inner& of(LocalStore& store) { return *store.inner_; }
};

// A statement of the connection's cache, prepared on first use, for the
// span of one use under the store's lock. The use ends with the statement
// reset and its bindings cleared, so it holds no read open between uses,
// and a binding made without a copy (bindNoCopy) is never left pointing at
// bytes that are gone. `sql` must be a literal (the cache is keyed by its
// text, which it does not copy).
class CachedStatement {
 public:
  CachedStatement(LocalStore::Inner& inner, std::string_view sql);
  ~CachedStatement();
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;

  SQLite::Statement& operator*() { return st_; }
  SQLite::Statement* operator->() { return &st_; }

 private:
  SQLite::Statement& st_;
};

// One explicit transaction ("BEGIN DEFERRED"). `commit` commits and, when the
// connection is still inside a transaction afterwards, rolls back and throws
// the commit's error. Leaving the scope without a commit (an exception on the
// way) rolls back when a transaction is still open, ignoring its result.
class Tx {
 public:
  explicit Tx(SQLite::Database& db);
  ~Tx();
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  SQLite::Database& db() { return db_; }
  void commit();

 private:
  SQLite::Database& db_;
  bool done_ = false;
};

bool in_transaction(SQLite::Database& db);

// Binds an optional text as NULL when absent.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& value);
std::optional<std::string> column_optional_text(const SQLite::Statement& st, int index);
// Reads a column that must hold text; any other type is an error.
std::string column_text(const SQLite::Statement& st, int index);
// The same text in place, valid until the statement steps or resets.
std::string_view column_text_view(const SQLite::Statement& st, int index);
std::int64_t column_int(const SQLite::Statement& st, int index);
double column_real(const SQLite::Statement& st, int index);

// The chats with a place before which older history was not fetched,
// sorted (LocalStore::chats_with_history_before without the lock).
std::vector<std::string> history_chat_ids(SQLite::Database& db);

}  // namespace tavrin::local_store
