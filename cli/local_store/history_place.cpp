// The relay place of each chat before which older history was not fetched.
#include <mutex>

#include "cli/local_store/connection.hpp"

namespace tavrin::local_store {

std::optional<std::int64_t> LocalStore::history_before(const std::string& chat_id) {
  // Declared before the cached statement, so it is released after it: the statement is reset and
  // its bindings cleared while the lock is still held.
  std::lock_guard lock(inner_->mutex);
  // Asked once for every chat of a snapshot.
  CachedStatement cached(*inner_, "SELECT before_place FROM chat_history WHERE chat_id = ?1");
  cached->bind(1, chat_id);
  // No row means no place is recorded for the chat, while a row whose value is not an integer
  // throws StoreError.
  if (!cached->executeStep()) return std::nullopt;
  return column_int(*cached, 0);
}

// Takes no lock itself, so the caller must hold the store's mutex for the whole call.
std::vector<std::string> history_chat_ids(SQLite::Database& db) {
  SQLite::Statement st(db, "SELECT chat_id FROM chat_history ORDER BY chat_id");
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(column_text(st, 0));
  return out;
}

std::vector<std::string> LocalStore::chats_with_history_before() {
  std::lock_guard lock(inner_->mutex);
  return history_chat_ids(inner_->db);
}

// The new place replaces the old one without comparing them, and deleting a place that was not
// there changes nothing.
void LocalStore::set_history_before(const std::string& chat_id, std::optional<std::int64_t> place) {
  std::lock_guard lock(inner_->mutex);
  if (place) {
    SQLite::Statement st(inner_->db,
                         "INSERT INTO chat_history (chat_id, before_place) VALUES (?1, ?2) "
                         "ON CONFLICT(chat_id) DO UPDATE SET before_place = excluded.before_place");
    st.bind(1, chat_id);
    st.bind(2, *place);
    st.exec();
  } else {
    SQLite::Statement st(inner_->db, "DELETE FROM chat_history WHERE chat_id = ?1");
    st.bind(1, chat_id);
    st.exec();
  }
}

}  // namespace tavrin::local_store
