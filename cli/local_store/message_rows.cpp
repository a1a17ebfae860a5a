/*
 * Turns message operations into SQL on the messages table, taking rows as prepared columns and
 * giving messages back as their stored JSON text, still undecoded. Each row has an integer
 * position within its chat: new messages are placed after the highest one, older history before
 * the lowest. Paging follows position, while the context and count reads follow sort_at and use
 * position only to break ties. Nothing here takes the store's lock or begins a transaction, so a
 * caller needing several calls to land together must provide both.
 */
#include "cli/local_store/message_rows.hpp"

#include <algorithm>
#include <limits>

#include "cli/local_store/connection.hpp"

namespace tavrin::local_store {

namespace {

// Serves as "no upper bound" for a page without a usable anchor and as the largest LIMIT that can
// be bound.
constexpr std::int64_t kMaxPosition = std::numeric_limits<std::int64_t>::max();

// Expects the parameters bound and the JSON as the first column. One value that is not text
// throws, and the rows gathered so far are lost.
std::vector<std::string> collect_json(SQLite::Statement& st) {
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(column_text(st, 0));
  return out;
}

// Binds ?1 .. ?11 in column order.
void bind_row(SQLite::Statement& st, const MessageColumns& row, std::int64_t position) {
  st.bind(1, row.id);
  st.bind(2, row.chat_id);
  st.bind(3, position);
  st.bind(4, row.sort_at);
  st.bind(5, row.created_at);
  st.bind(6, row.author_kind);
  bind_optional(st, 7, row.author_bot_id);
  st.bind(8, row.body_kind);
  st.bind(9, row.is_complete ? 1 : 0);
  st.bind(10, row.text_nonempty ? 1 : 0);
  // Not copied (a streamed reply's JSON is its whole text): every statement
  // bound here runs while the row is alive, and a cached one has its
  // bindings cleared when its use ends.
  st.bindNoCopy(11, row.json);
}

// The insert both writers start with; a macro, so that each statement is a
// single literal (the cache of prepared statements is keyed by its text).
#define TAVRIN_INSERT_MESSAGE_ROW                                                                           \
  "INSERT INTO messages (id, chat_id, position, sort_at, created_at, author_kind, author_bot_id, body_kind, " \
  "is_complete, text_nonempty, message_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "

// The chat is part of the lookup, so an id stored under another chat counts as missing.
std::optional<std::int64_t> anchor_position(SQLite::Database& db, const std::string& chat_id,
                                            const std::string& id) {
  SQLite::Statement st(db, "SELECT position FROM messages WHERE chat_id = ?1 AND id = ?2");
  st.bind(1, chat_id);
  st.bind(2, id);
  if (!st.executeStep()) return std::nullopt;
  return column_int(st, 0);
}

// Gives the pair that context order compares, and nothing both for an absent anchor and for one
// this chat does not hold.
std::optional<std::pair<double, std::int64_t>> anchor_order(SQLite::Database& db, const std::string& chat_id,
                                                            const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  SQLite::Statement st(db, "SELECT sort_at, position FROM messages WHERE chat_id = ?1 AND id = ?2");
  st.bind(1, chat_id);
  st.bind(2, *id);
  if (!st.executeStep()) return std::nullopt;
  return std::make_pair(column_real(st, 0), column_int(st, 1));
}

}  // namespace

// SQLite takes a negative LIMIT as no limit, so a plain cast would turn a huge value into an
// unbounded read: 2^64 - 1 would become -1. Such values are capped instead.
std::int64_t sql_limit(std::uint64_t limit) {
  return limit > static_cast<std::uint64_t>(kMaxPosition) ? kMaxPosition : static_cast<std::int64_t>(limit);
}

// A streamed reply is written again at every paragraph end: the statements
// of a write stay prepared.
RowUpsert upsert_message_row(LocalStore::Inner& inner, const MessageColumns& row,
                             const std::function<void(const std::string&)>& check_stored) {
  RowUpsert result;
  std::optional<std::int64_t> position;
  // Whether every indexed column already holds its new value (a streamed
  // reply's versions differ only in their body): then only the others are
  // set, and no index of the table is written again.
  bool same_keys = false;
  {
    // Looks the row up by id alone, since an id is unique across chats and the message may have
    // been stored under another one. The block ends this statement's use before the row is
    // written.
    CachedStatement st(inner,
                       "SELECT message_json, chat_id, position, sort_at, created_at, author_kind, author_bot_id "
                       "FROM messages WHERE id = ?1");
    st->bind(1, row.id);
    if (st->executeStep()) {
      std::string stored = column_text(*st, 0);
      // Runs before the comparison, so that even a row about to be left unwritten is checked; if
      // it throws, nothing has been written.
      check_stored(stored);
      if (stored == row.json) {
        result.previous_json = std::move(stored);
        return result;
      }
      // A message that stays in its chat keeps its position, so a new version does not move it.
      // One coming from another chat leaves the position unset and goes to the end of its new
      // chat. The text views compared here point into the statement's current row, so they are
      // used before it is reset.
      if (column_text_view(*st, 1) == row.chat_id) {
        position = column_int(*st, 2);
        same_keys = column_real(*st, 3) == row.sort_at && column_real(*st, 4) == row.created_at &&
                    column_text_view(*st, 5) == row.author_kind &&
                    column_optional_text(*st, 6) == row.author_bot_id;
      }
      result.previous_json = std::move(stored);
    }
  }
  if (same_keys) {
    CachedStatement up(inner,
                       "UPDATE messages SET body_kind = ?2, is_complete = ?3, text_nonempty = ?4, "
                       "message_json = ?5 WHERE id = ?1");
    up->bind(1, row.id);
    up->bind(2, row.body_kind);
    up->bind(3, row.is_complete ? 1 : 0);
    up->bind(4, row.text_nonempty ? 1 : 0);
    // Not copied, as in bind_row.
    up->bindNoCopy(5, row.json);
    up->exec();
    result.changed = true;
    return result;
  }
  if (!position) {
    // An empty chat starts at 1, and one holding positions 1 to 5 gives 6. Older rows count down
    // from 0, so a chat holding only those also continues at 1.
    CachedStatement st(inner, "SELECT COALESCE(MAX(position), 0) + 1 FROM messages WHERE chat_id = ?1");
    st->bind(1, row.chat_id);
    st->executeStep();
    position = column_int(*st, 0);
  }
  // Serves a new message, one that changed chat and one whose indexed values changed; in the last
  // case the position bound is the one it already had.
  CachedStatement up(inner,
                     TAVRIN_INSERT_MESSAGE_ROW
                     "ON CONFLICT(id) DO UPDATE SET chat_id = excluded.chat_id, position = "
                     "excluded.position, sort_at = excluded.sort_at, created_at = excluded.created_at, "
                     "author_kind = excluded.author_kind, author_bot_id = excluded.author_bot_id, "
                     "body_kind = excluded.body_kind, is_complete = excluded.is_complete, "
                     "text_nonempty = excluded.text_nonempty, message_json = excluded.message_json");
  bind_row(*up, row, *position);
  up->exec();
  result.changed = true;
  return result;
}

// Each call goes one below the chat's lowest position, which is why the newest must come first:
// with a lowest position of 1, messages c, b, a get 0, -1, -2 and read back as a, b, c. In an
// empty chat the first one gets 0.
void insert_older_row(SQLite::Database& tx, const MessageColumns& row) {
  SQLite::Statement min_q(tx, "SELECT COALESCE(MIN(position), 1) - 1 FROM messages WHERE chat_id = ?1");
  min_q.bind(1, row.chat_id);
  min_q.executeStep();
  const std::int64_t position = column_int(min_q, 0);
  // When the id is already stored, only its chat and position change: the stored JSON and the
  // columns derived from it win over the ones passed in.
  SQLite::Statement ins(tx, TAVRIN_INSERT_MESSAGE_ROW
                                "ON CONFLICT(id) DO UPDATE SET chat_id = excluded.chat_id, "
                                "position = excluded.position");
  bind_row(ins, row, position);
  ins.exec();
}

// True only if the chat held the message. The other rows keep their positions, so gaps are normal
// and reads may rely on order but not on consecutive numbers.
bool remove_message_row(SQLite::Database& db, const std::string& chat_id, const std::string& id) {
  SQLite::Statement st(db, "DELETE FROM messages WHERE chat_id = ?1 AND id = ?2");
  st.bind(1, chat_id);
  st.bind(2, id);
  return st.exec() > 0;
}

std::optional<std::string> message_json(SQLite::Database& db, const std::string& chat_id, const std::string& id) {
  SQLite::Statement st(db, "SELECT message_json FROM messages WHERE chat_id = ?1 AND id = ?2");
  st.bind(1, chat_id);
  st.bind(2, id);
  if (!st.executeStep()) return std::nullopt;
  return column_text(st, 0);
}

std::vector<std::string> all_json(SQLite::Database& db, const std::string& chat_id) {
  SQLite::Statement st(db, "SELECT message_json FROM messages WHERE chat_id = ?1 ORDER BY position");
  st.bind(1, chat_id);
  return collect_json(st);
}

std::pair<std::vector<std::string>, bool> page_json(SQLite::Database& db, const std::string& chat_id,
                                                    const std::optional<std::string>& anchor, std::uint64_t limit) {
  std::int64_t bound = kMaxPosition;
  // An anchor that is not stored falls back to the newest page instead of an empty one.
  if (anchor) bound = anchor_position(db, chat_id, *anchor).value_or(kMaxPosition);
  SQLite::Statement st(db,
                       "SELECT message_json FROM messages WHERE chat_id = ?1 AND position < ?2 "
                       "ORDER BY position DESC LIMIT ?3");
  st.bind(1, chat_id);
  st.bind(2, bound);
  const std::int64_t n = sql_limit(limit);
  // Asks for one row more than the page holds, to learn whether older ones exist without a second
  // query. At the maximum the addition would overflow, so it is left out.
  st.bind(3, n == kMaxPosition ? n : n + 1);
  auto rows = collect_json(st);
  bool older = false;
  // With positions 1 to 5, the anchor at 5 and a limit of 2, the query gives 4, 3, 2. The extra
  // row, 2, is the oldest and therefore last; it is dropped, and the page becomes 3, 4 with older
  // set. A limit of 0 gives an empty page that still reports whether anything is older.
  if (rows.size() > limit) {
    rows.pop_back();
    older = true;
  }
  std::reverse(rows.begin(), rows.end());
  return {std::move(rows), older};
}

std::vector<std::string> after_json(SQLite::Database& db, const std::string& chat_id, const std::string& anchor) {
  auto position = anchor_position(db, chat_id, anchor);
  // Unlike a page, an unknown anchor gives nothing here rather than falling back.
  if (!position) return {};
  SQLite::Statement st(db,
                       "SELECT message_json FROM messages WHERE chat_id = ?1 AND position > ?2 ORDER BY position");
  st.bind(1, chat_id);
  st.bind(2, *position);
  return collect_json(st);
}

std::pair<std::vector<std::string>, bool> context_json(SQLite::Database& db, const std::string& chat_id,
                                                       const std::optional<std::string>& anchor, bool bounded,
                                                       std::uint64_t limit) {
  // A stored anchor takes precedence over the bound: everything after it is returned, however many
  // rows that is, and the flag tells the caller that it was used.
  if (auto at = anchor_order(db, chat_id, anchor)) {
    // After an anchor with sort_at 10 and position 3, a row at (10, 4) is included, but one at (9,
    // 5) is not, although its position is higher.
    SQLite::Statement st(db,
                         "SELECT message_json FROM messages WHERE chat_id = ?1 AND "
                         "(sort_at > ?2 OR (sort_at = ?2 AND position > ?3)) ORDER BY sort_at, position");
    st.bind(1, chat_id);
    st.bind(2, at->first);
    st.bind(3, at->second);
    return {collect_json(st), true};
  }
  if (bounded) {
    // The inner query picks the last rows by taking them newest first, and the outer one puts them
    // back in reading order: times 1, 2, 3 with a limit of 2 give 3, 2 and then 2, 3.
    SQLite::Statement st(db,
                         "SELECT message_json FROM (SELECT message_json, sort_at, position FROM messages "
                         "WHERE chat_id = ?1 ORDER BY sort_at DESC, position DESC LIMIT ?2) "
                         "ORDER BY sort_at, position");
    st.bind(1, chat_id);
    st.bind(2, sql_limit(limit));
    return {collect_json(st), false};
  }
  SQLite::Statement st(db, "SELECT message_json FROM messages WHERE chat_id = ?1 ORDER BY sort_at, position");
  st.bind(1, chat_id);
  return {collect_json(st), false};
}

std::int64_t count_after_rows(SQLite::Database& db, const std::string& chat_id,
                              const std::optional<std::string>& anchor) {
  // Uses the same comparison as context_json, so the count matches the rows that function returns
  // for the same stored anchor.
  if (auto at = anchor_order(db, chat_id, anchor)) {
    SQLite::Statement st(db,
                         "SELECT COUNT(*) FROM messages WHERE chat_id = ?1 AND "
                         "(sort_at > ?2 OR (sort_at = ?2 AND position > ?3))");
    st.bind(1, chat_id);
    st.bind(2, at->first);
    st.bind(3, at->second);
    st.executeStep();
    return column_int(st, 0);
  }
  // Without a stored anchor the whole chat is counted. COUNT gives a row even for an empty chat,
  // so the result of the step needs no check.
  SQLite::Statement st(db, "SELECT COUNT(*) FROM messages WHERE chat_id = ?1");
  st.bind(1, chat_id);
  st.executeStep();
  return column_int(st, 0);
}

#undef TAVRIN_INSERT_MESSAGE_ROW

}  // namespace tavrin::local_store
