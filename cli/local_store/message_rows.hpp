// Internal to the local store: the statements over the `messages` table.
// They work on message rows (derived columns plus the message's JSON) and
// return JSON texts; the store's operations encode and decode the records
// around them, under the store's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "cli/local_store/local_store.hpp"

namespace tavrin::local_store {

// The columns of one `messages` row except its position.
struct MessageColumns {
  std::string id;
  std::string chat_id;
  double sort_at = 0;  // promotion time, else creation time
  double created_at = 0;
  std::string author_kind;  // "you", "bot", "system"
  std::optional<std::string> author_bot_id;
  std::string body_kind;  // "text", "tool", "handoff", "notice", "permission"
  bool is_complete = false;
  bool text_nonempty = false;
  std::string json;
};

struct RowUpsert {
  std::optional<std::string> previous_json;
  bool changed = false;
};

// On an open transaction of the connection. `check_stored` sees the stored JSON of the same id
// first and throws when it does not decode, so a bad row is never replaced.
RowUpsert upsert_message_row(LocalStore::Inner& inner, const MessageColumns& row,
                             const std::function<void(const std::string&)>& check_stored);
// On an open transaction: stores the row before every stored row of its
// chat; an id already stored only moves (chat and position), its JSON stays.
void insert_older_row(SQLite::Database& tx, const MessageColumns& row);

bool remove_message_row(SQLite::Database& db, const std::string& chat_id, const std::string& id);
std::optional<std::string> message_json(SQLite::Database& db, const std::string& chat_id, const std::string& id);
std::vector<std::string> all_json(SQLite::Database& db, const std::string& chat_id);
// At most `limit` texts, oldest first, and whether older rows exist.
std::pair<std::vector<std::string>, bool> page_json(SQLite::Database& db, const std::string& chat_id,
                                                    const std::optional<std::string>& anchor, std::uint64_t limit);
std::vector<std::string> after_json(SQLite::Database& db, const std::string& chat_id, const std::string& anchor);
// Conversation order; the flag tells whether the anchor was used.
std::pair<std::vector<std::string>, bool> context_json(SQLite::Database& db, const std::string& chat_id,
                                                       const std::optional<std::string>& anchor, bool bounded,
                                                       std::uint64_t limit);
std::int64_t count_after_rows(SQLite::Database& db, const std::string& chat_id,
                              const std::optional<std::string>& anchor);

// SQLite takes signed limits; anything above the largest one means no limit.
std::int64_t sql_limit(std::uint64_t limit);

}  // namespace tavrin::local_store
