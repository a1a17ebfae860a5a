// Internal to the local store: the statements of the message queries and
// the search scan. Ids and times are always bound.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

namespace tavrin::local_store {

std::int64_t heard_count_rows(SQLite::Database& db, const std::string& chat_id, const std::string& bot_id);
std::int64_t new_count_since_bot_spoke_rows(SQLite::Database& db, const std::string& chat_id,
                                            const std::string& bot_id);
std::optional<std::string> last_bot_text_json(SQLite::Database& db, const std::string& chat_id,
                                              const std::string& bot_id);
std::optional<std::string> last_user_text_json(SQLite::Database& db, const std::string& chat_id,
                                               const std::string& anchor_id);
std::optional<std::int64_t> last_user_at_rows(SQLite::Database& db);
// Offers the candidate rows newest first until `accept` returns true; gives
// the accepted JSON.
std::optional<std::string> request_at_json(SQLite::Database& db, const std::string& chat_id,
                                           const std::string& anchor_id,
                                           const std::function<bool(const std::string&)>& accept);
std::vector<std::string> text_messages_json(SQLite::Database& db, const std::string& chat_id,
                                            std::optional<std::int64_t> from, std::optional<std::int64_t> to);
std::vector<std::string> open_rows_json(SQLite::Database& db);
std::optional<std::string> last_at_or_before_id(SQLite::Database& db, const std::string& chat_id,
                                                std::uint64_t at_ms);
// Steps through the searchable rows that may hold every one of `terms`
// (space-separated, see search_prefilter.hpp), newest creation first, until
// `visit` returns false.
void scan_searchable(SQLite::Database& db, const std::string& terms,
                     const std::function<bool(const std::string&)>& visit);

}  // namespace tavrin::local_store
