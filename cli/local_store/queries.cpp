// Small questions about the message history, and the full-text search.
#include <algorithm>
#include <mutex>

#include "cli/local_store/connection.hpp"
#include "cli/local_store/message_codec.hpp"
#include "cli/local_store/query_rows.hpp"
#include "cli/local_store/search_prefilter.hpp"
#include "cli/local_store/search_text.hpp"

namespace tavrin::local_store {

namespace unicode = tavrin_platform::unicode;

// The row function is handed only the connection, so the store's lock is taken here, as in the
// other methods below. The count comes back without decoding a message.
std::int64_t LocalStore::heard_count(const std::string& chat_id, const std::string& bot_id) {
  std::lock_guard lock(inner_->mutex);
  return heard_count_rows(inner_->db, chat_id, bot_id);
}

std::int64_t LocalStore::new_count_since_bot_spoke(const std::string& chat_id, const std::string& bot_id) {
  std::lock_guard lock(inner_->mutex);
  return new_count_since_bot_spoke_rows(inner_->db, chat_id, bot_id);
}

// Empty means that no row was found; a row that does not decode throws StoreError instead.
std::optional<model::Message> LocalStore::last_bot_text(const std::string& chat_id, const std::string& bot_id) {
  std::lock_guard lock(inner_->mutex);
  auto json = last_bot_text_json(inner_->db, chat_id, bot_id);
  if (!json) return std::nullopt;
  return decode_message(*json);
}

// Empty when there is no row, when its body is not text, or when the text trims to nothing: a
// stored "  " gives no value, not an empty string.
std::optional<std::string> LocalStore::last_user_text(const std::string& chat_id, const std::string& anchor_id) {
  std::lock_guard lock(inner_->mutex);
  auto json = last_user_text_json(inner_->db, chat_id, anchor_id);
  if (!json) return std::nullopt;
  const auto m = decode_message(*json);
  const auto* text = std::get_if<model::Body::Text>(&m.body.value);
  if (!text) return std::nullopt;
  auto trimmed = unicode::trim(text->text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::int64_t> LocalStore::last_user_at() {
  std::lock_guard lock(inner_->mutex);
  return last_user_at_rows(inner_->db);
}

std::optional<model::Message> LocalStore::request_at(const std::string& chat_id, const std::string& anchor_id) {
  std::lock_guard lock(inner_->mutex);
  std::optional<model::Message> found;
  request_at_json(inner_->db, chat_id, anchor_id, [&](const std::string& json) {
    auto m = decode_message(json);
    // A notice without a routine id is turned down; one with a routine id, and every other kind of
    // body, is taken. When all candidates are turned down, `found` stays empty.
    if (const auto* notice = std::get_if<model::Body::Notice>(&m.body.value); notice && !notice->routine_id) {
      return false;
    }
    found = std::move(m);
    return true;
  });
  return found;
}

// Decoding runs under the lock too, and one row that does not decode fails the whole call rather
// than being left out.
std::vector<model::Message> LocalStore::text_messages(const std::string& chat_id, std::optional<std::int64_t> from,
                                                      std::optional<std::int64_t> to) {
  std::lock_guard lock(inner_->mutex);
  return collect_messages(text_messages_json(inner_->db, chat_id, from, to));
}

std::vector<model::Message> LocalStore::open_rows() {
  std::lock_guard lock(inner_->mutex);
  return collect_messages(open_rows_json(inner_->db));
}

std::optional<std::string> LocalStore::last_at_or_before(const std::string& chat_id, std::uint64_t at_ms) {
  std::lock_guard lock(inner_->mutex);
  return last_at_or_before_id(inner_->db, chat_id, at_ms);
}

std::vector<MessageSearchHit> LocalStore::search_messages(std::string_view query, std::size_t limit) {
  const auto terms = search_terms(query);
  if (terms.empty()) return {};
  // A limit of 0 counts as 1, since the size is checked only after a hit was added.
  const std::size_t wanted = std::max<std::size_t>(limit, 1);

  std::vector<MessageSearchHit> hits;
  std::lock_guard lock(inner_->mutex);
  // The prefilter only narrows the rows; `search_matches` on the trimmed text decides. Rows
  // without searchable text or a match return true, so the scan goes on.
  scan_searchable(inner_->db, prefilter_argument(terms), [&](const std::string& json) {
    auto m = decode_message(json, "decoding search result");
    auto text = searchable_text(m.body);
    if (!text) return true;
    auto trimmed = unicode::trim(*text);
    if (trimmed.empty() || !search_matches(trimmed, terms)) return true;
    hits.push_back(MessageSearchHit{m.chat_id, m.id, search_snippet(trimmed, terms), m.author, m.created_at});
    // With a limit of 2, the first hit gives 1 < 2 and the scan continues; the second gives 2 < 2
    // and ends it.
    return hits.size() < wanted;
  });
  return hits;
}

}  // namespace tavrin::local_store
