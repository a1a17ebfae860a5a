/*
 * Answers questions about stored messages with SELECT statements alone, giving back counts, ids or
 * raw message JSON that callers decode themselves. A statement about one chat with a single
 * further value is prepared by one shared helper, and small readers turn it into a number, an
 * optional text or a list. Inside a chat the newest message is the one with the highest position,
 * which the table keeps unique per chat. Two functions hand rows to a callback while their
 * statement is still open, and the callback's answer decides how far the scan goes.
 */
#include "cli/local_store/query_rows.hpp"

#include "cli/local_store/connection.hpp"

namespace tavrin::local_store {

namespace {

// A statement about one chat: the chat id is ?1 and `second` is ?2.
template <class T>
SQLite::Statement chat_statement(SQLite::Database& db, const char* sql, const std::string& chat_id,
                                 const T& second) {
  // SQLiteCpp's bind copies a string, so the returned statement does not depend on the arguments
  // staying alive.
  SQLite::Statement st(db, sql);
  st.bind(1, chat_id);
  st.bind(2, second);
  return st;
}

// Fits only a query that yields exactly one row, as COUNT(*) without GROUP BY does even when
// nothing matches; the result of the step is therefore not looked at.
std::int64_t count(SQLite::Statement& st) {
  st.executeStep();
  return column_int(st, 0);
}

std::optional<std::string> first_text(SQLite::Statement& st) {
  if (!st.executeStep()) return std::nullopt;
  return column_text(st, 0);
}

std::vector<std::string> all_texts(SQLite::Statement& st) {
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(column_text(st, 0));
  return out;
}

}  // namespace

// `IS ?2` rather than `=` matters for a bot message whose author_bot_id is NULL: `=` would make
// the whole NOT condition NULL and drop the row, while IS gives false and the row is counted.
std::int64_t heard_count_rows(SQLite::Database& db, const std::string& chat_id, const std::string& bot_id) {
  auto st = chat_statement(db,
                           "SELECT COUNT(*) FROM messages WHERE chat_id = ?1 AND is_complete = 1 "
                           "AND body_kind IN ('text', 'handoff') "
                           "AND NOT (author_kind = 'bot' AND author_bot_id IS ?2)",
                           chat_id, bot_id);
  return count(st);
}

std::int64_t new_count_since_bot_spoke_rows(SQLite::Database& db, const std::string& chat_id,
                                            const std::string& bot_id) {
  // Stays 0 when this bot has no text in the chat, and the count then covers positions above 0. If
  // its last text is at 12 and complete messages follow at 13 and 14, the result is 2.
  std::int64_t since = 0;
  {
    // There is no is_complete condition here, so a text still being written already moves the
    // starting point. Only texts move it: a later handoff by the same bot is counted as new.
    auto st = chat_statement(db,
                             "SELECT position FROM messages WHERE chat_id = ?1 AND author_kind = 'bot' "
                             "AND author_bot_id = ?2 AND body_kind = 'text' ORDER BY position DESC LIMIT 1",
                             chat_id, bot_id);
    if (st.executeStep()) since = column_int(st, 0);
  }
  auto st = chat_statement(db,
                           "SELECT COUNT(*) FROM messages WHERE chat_id = ?1 AND is_complete = 1 "
                           "AND body_kind IN ('text', 'handoff') AND position > ?2",
                           chat_id, since);
  return count(st);
}

std::optional<std::string> last_bot_text_json(SQLite::Database& db, const std::string& chat_id,
                                              const std::string& bot_id) {
  auto st = chat_statement(db,
                           "SELECT message_json FROM messages WHERE chat_id = ?1 AND is_complete = 1 "
                           "AND author_kind = 'bot' AND author_bot_id = ?2 AND body_kind = 'text' "
                           "ORDER BY position DESC LIMIT 1",
                           chat_id, bot_id);
  return first_text(st);
}

// The anchor message itself qualifies, since the bound is inclusive. An anchor id not found in
// this chat makes the subquery NULL, the comparison then holds for no row, and the result is
// nullopt.
std::optional<std::string> last_user_text_json(SQLite::Database& db, const std::string& chat_id,
                                               const std::string& anchor_id) {
  auto st = chat_statement(db,
                           "SELECT message_json FROM messages WHERE chat_id = ?1 AND author_kind = 'you' "
                           "AND body_kind = 'text' AND text_nonempty = 1 AND position >= "
                           "(SELECT position FROM messages WHERE chat_id = ?1 AND id = ?2) "
                           "ORDER BY position DESC LIMIT 1",
                           chat_id, anchor_id);
  return first_text(st);
}

std::optional<std::int64_t> last_user_at_rows(SQLite::Database& db) {
  // MAX over no rows still yields one row, holding NULL, so emptiness shows in the column and not
  // in the step. The cast drops the fraction of the REAL column: 1700.9 becomes 1700.
  SQLite::Statement st(db, "SELECT CAST(MAX(created_at) AS INTEGER) FROM messages WHERE author_kind = 'you'");
  st.executeStep();
  if (st.getColumn(0).isNull()) return std::nullopt;
  return column_int(st, 0);
}

std::optional<std::string> request_at_json(SQLite::Database& db, const std::string& chat_id,
                                           const std::string& anchor_id,
                                           const std::function<bool(const std::string&)>& accept) {
  auto st = chat_statement(db,
                           "SELECT message_json FROM messages WHERE chat_id = ?1 AND position <= "
                           "(SELECT position FROM messages WHERE chat_id = ?1 AND id = ?2) AND ("
                           "(author_kind = 'you' AND body_kind = 'text') OR body_kind = 'handoff' OR "
                           "(author_kind = 'system' AND body_kind = 'notice')) ORDER BY position DESC",
                           chat_id, anchor_id);
  // The filter that SQL cannot express runs here row by row, so older rows are not fetched once
  // one is accepted. An unknown anchor id gives no candidates, and `accept` is then not called.
  while (st.executeStep()) {
    std::string json = column_text(st, 0);
    if (accept(json)) return json;
  }
  return std::nullopt;
}

std::vector<std::string> text_messages_json(SQLite::Database& db, const std::string& chat_id,
                                            std::optional<std::int64_t> from, std::optional<std::int64_t> to) {
  SQLite::Statement st(db,
                       "SELECT message_json FROM messages WHERE chat_id = ?1 AND is_complete = 1 "
                       "AND body_kind = 'text' AND (?2 IS NULL OR created_at >= ?2) "
                       "AND (?3 IS NULL OR created_at <= ?3) ORDER BY position");
  st.bind(1, chat_id);
  // A parameter left unbound is NULL in SQLite, which makes its `IS NULL` test true and leaves
  // that end of the range open. Both ends are inclusive.
  if (from) st.bind(2, *from);
  if (to) st.bind(3, *to);
  return all_texts(st);
}

// Its condition is that of the index messages_command_runs, word for word,
// which is what lets the query read that index alone.
std::vector<std::string> command_rows_json(SQLite::Database& db) {
  SQLite::Statement st(db,
                       "SELECT message_json FROM messages WHERE body_kind = 'tool' "
                       "AND instr(message_json, '\"run\":{') > 0");
  return all_texts(st);
}

std::optional<std::string> last_at_or_before_id(SQLite::Database& db, const std::string& chat_id,
                                                std::uint64_t at_ms) {
  // sort_at is scaled by 1000 to compare with milliseconds: 1.5 counts as at or before 1500. Rows
  // with an equal sort_at are settled by the higher position. The bound is passed as a double,
  // which is exact for whole numbers up to 2^53.
  auto st = chat_statement(db,
                           "SELECT id FROM messages WHERE chat_id = ?1 AND sort_at * 1000 <= ?2 "
                           "ORDER BY sort_at DESC, position DESC LIMIT 1",
                           chat_id, static_cast<double>(at_ms));
  return first_text(st);
}

// Needs register_search_prefilter to have run on this connection, since preparing the first
// statement fails while search_may_match is unknown.
void scan_searchable(SQLite::Database& db, const std::string& terms,
                     const std::function<bool(const std::string&)>& visit) {
  // The order is taken over the row ids of the rows the prefilter keeps, so
  // the sort carries no message texts; each text is then read by its id.
  SQLite::Statement order(db,
                          "SELECT rowid FROM messages WHERE body_kind IN "
                          "('text', 'handoff', 'notice', 'permission') AND search_may_match(message_json, ?1) "
                          "ORDER BY created_at DESC, position DESC");
  order.bind(1, terms);
  SQLite::Statement row(db, "SELECT message_json FROM messages WHERE rowid = ?1");
  while (order.executeStep()) {
    // SQLite refuses new bindings on a statement that is midway through its rows, so the reused
    // one is reset before the next id is bound.
    row.reset();
    row.bind(1, order.getColumn(0).getInt64());
    if (!row.executeStep()) continue;
    if (!visit(column_text(row, 0))) return;
  }
}

}  // namespace tavrin::local_store
