// Message history: writing, paging and the model context, on whole records.
#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>

#include "cli/local_store/connection.hpp"
#include "cli/local_store/fallback.hpp"
#include "cli/local_store/message_codec.hpp"
#include "cli/local_store/message_rows.hpp"
#include "cli/local_store/outbox_tx.hpp"
#include "cli/local_store/picture_read.hpp"
#include "cli/local_store/state_ops.hpp"

namespace tavrin::local_store {

namespace record = tavrin_platform::record;

MessageColumns message_columns(const model::Message& m) { return message_columns(m, record::to_text(m)); }

MessageColumns message_columns(const model::Message& m, std::string json) {
  MessageColumns c;
  c.id = m.id;
  c.chat_id = m.chat_id;
  c.sort_at = m.promoted_at.value_or(m.created_at);
  c.created_at = m.created_at;
  if (const auto* bot = std::get_if<model::Author::Bot>(&m.author.value)) {
    c.author_kind = "bot";
    c.author_bot_id = bot->bot_id;
  } else if (std::holds_alternative<model::Author::You>(m.author.value)) {
    c.author_kind = "you";
  } else {
    c.author_kind = "system";
  }
  static constexpr const char* kBodyKinds[] = {"text", "tool", "handoff", "notice", "permission"};
  c.body_kind = kBodyKinds[m.body.value.index()];
  c.is_complete = std::holds_alternative<model::MessageState::Complete>(m.state.value);
  const auto* text = std::get_if<model::Body::Text>(&m.body.value);
  c.text_nonempty = text && !tavrin_platform::unicode::trim(text->text).empty();
  c.json = std::move(json);
  return c;
}

model::Message decode_message(std::string_view json, const char* context) {
  try {
    return record::from_text<model::Message>(json);
  } catch (const record::Error& e) {
    throw StoreError(context, e.what());
  }
}

std::vector<model::Message> collect_messages(const std::vector<std::string>& texts) {
  std::vector<model::Message> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(decode_message(t));
  return out;
}

Upsert LocalStore::upsert(const model::Message& message) {
  const MessageRow row{&message, std::make_shared<const std::string>(record::to_text(message))};
  return std::move(commit({row}, {}).front());
}

std::vector<Upsert> LocalStore::commit(const std::vector<MessageRow>& rows, const Plan& plan) {
  std::vector<MessageColumns> columns;
  columns.reserve(rows.size());
  for (const auto& r : rows) columns.push_back(message_columns(*r.message, *r.json));
  std::lock_guard lock(inner_->mutex);
  // Taken now: whatever this write ends in, the remembered version is no
  // longer known to be the stored one.
  auto last = std::move(inner_->last_written);
  inner_->last_written.reset();
  Tx tx(inner_->db);
  std::vector<Upsert> results(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const model::Message& message = *rows[i].message;
    auto& result = results[i];
    auto written = upsert_message_row(*inner_, columns[i], [&](const std::string& stored) {
      if (last && last->message.id == message.id && *last->json == stored) {
        result.previous = std::move(last->message);
        last.reset();
      } else {
        result.previous = decode_message(stored);
      }
    });
    result.changed = written.changed;
  }
  if (plan) {
    const CommitPlan with = plan(results);
    if (with.state && with.whole_state) {
      save_state_tx(tx.db(), *with.state);
    } else if (with.state) {
      const ItemStateRows state_rows = item_state_rows(*with.state);
      {
        CachedStatement upsert(*inner_, kSaveMetadataSql);
        save_metadata_row_tx(*upsert, state_rows.meta);
      }
      sync_json_table(*inner_, "devices", state_rows.devices);
      sync_json_table(*inner_, "chats", state_rows.chats);
    }
    for (const auto* item : with.items) {
      append_applied_blob_tx(*inner_, item->id);
      queue_outbox_tx(*inner_, *item);
    }
    for (const auto& id : with.deleted_chats) delete_chat_rows(tx.db(), id);
  }
  tx.commit();
  // The last row written is the one a streamed reply writes again next.
  for (std::size_t i = rows.size(); i-- > 0;) {
    if (!results[i].changed) continue;
    inner_->last_written = LocalStore::Inner::Written{rows[i].json, *rows[i].message};
    break;
  }
  return results;
}

void LocalStore::insert_older(const std::vector<model::Message>& messages) {
  std::lock_guard lock(inner_->mutex);
  Tx tx(inner_->db);
  for (const auto& m : messages) insert_older_row(tx.db(), message_columns(m));
  tx.commit();
}

bool LocalStore::remove(const std::string& chat_id, const std::string& message_id) {
  std::lock_guard lock(inner_->mutex);
  return remove_message_row(inner_->db, chat_id, message_id);
}

std::optional<model::Message> LocalStore::message(const std::string& chat_id, const std::string& message_id) {
  std::lock_guard lock(inner_->mutex);
  auto json = message_json(inner_->db, chat_id, message_id);
  if (!json) return std::nullopt;
  return decode_message(*json);
}

std::vector<model::Message> LocalStore::all(const std::string& chat_id) {
  std::lock_guard lock(inner_->mutex);
  return collect_messages(all_json(inner_->db, chat_id));
}

MessagePage LocalStore::page(const std::string& chat_id, const std::optional<std::string>& anchor,
                             std::uint64_t limit) {
  std::lock_guard lock(inner_->mutex);
  auto [texts, older] = page_json(inner_->db, chat_id, anchor, limit);
  return MessagePage{collect_messages(texts), older};
}

namespace {
constexpr const char* kPictureTarget = "tavrin::local_store";
}  // namespace

bool PageRows::next(std::string_view& text) {
  if (taken_) {
    if (done_ || !st_.executeStep()) {
      done_ = true;
      return false;
    }
  }
  taken_ = true;
  text = column_text_view(st_, 0);
  return true;
}

// Starts a chat's page on its statement, bound to the page and the row
// before it when there is one: stepped to the first row, and past it when
// that is the row before the page.
class PageRowsReader {
 public:
  static PageRows start(SQLite::Statement& st, bool has_older) {
    PageRows rows(st);
    if (!st.executeStep()) {
      rows.done_ = true;
      return rows;
    }
    // The row before the page only tells that there is more.
    rows.has_older_ = has_older;
    rows.taken_ = has_older;
    return rows;
  }
};

void read_picture(LocalStore& store, const std::vector<std::string>& chat_ids, std::uint64_t limit,
                  std::vector<std::string>& partial, const std::function<void(std::size_t, PageRows&)>& page,
                  const std::function<void(std::size_t, const std::exception&)>& failed) {
  auto& inner = LocalStore::Inner::of(store);
  std::lock_guard lock(inner.mutex);
  // Outside a transaction each statement opens and closes a read of its
  // own (the log's read mark, a file lock): much of the work of a small
  // page. Inside one, every read below sees the same moment.
  Tx tx(inner.db);
  partial = read_or(std::vector<std::string>{}, kPictureTarget, "reading history places", "",
                    [&] { return history_chat_ids(inner.db); });
  const std::int64_t n = sql_limit(limit);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < chat_ids.size(); ++i) {
    // Asked once for every chat: prepared once. The page and the one row
    // before it are read oldest first, from that row's position (found in
    // the index alone, first): rows a chat was given one after another lie
    // one after another in the table, and SQLite then steps its table
    // cursor to each instead of searching for it from the root, as it must
    // for rows read newest first. That position, read on its own, also
    // tells the row before the page without a second search for it.
    CachedStatement before(inner,
                           "SELECT position FROM messages WHERE chat_id = ?1 AND position < ?2 "
                           "ORDER BY position DESC LIMIT 1 OFFSET ?3");
    CachedStatement st(inner,
                       "SELECT message_json FROM messages WHERE chat_id = ?1 AND position >= ?2 AND position < ?3 "
                       "ORDER BY position ASC");
    std::optional<PageRows> rows;
    try {
      before->bind(1, chat_ids[i]);
      before->bind(2, kMax);  // the bound of a page without an anchor
      before->bind(3, n);
      const bool has_older = before->executeStep();
      st->bind(1, chat_ids[i]);
      st->bind(2, has_older ? column_int(*before, 0) : std::numeric_limits<std::int64_t>::min());
      st->bind(3, kMax);
      rows.emplace(PageRowsReader::start(*st, has_older));
    } catch (const std::exception& e) {
      failed(i, e);
    }
    if (rows) page(i, *rows);
  }
  tx.commit();
}

model::Message LocalStore::decode_stored(std::string_view json) { return decode_message(json); }

std::vector<model::Message> LocalStore::messages_after(const std::string& chat_id, const std::string& anchor) {
  std::lock_guard lock(inner_->mutex);
  return collect_messages(after_json(inner_->db, chat_id, anchor));
}

MessageContext LocalStore::context(const std::string& chat_id, const std::optional<std::string>& anchor,
                                   bool bounded, std::uint64_t limit) {
  std::lock_guard lock(inner_->mutex);
  auto [texts, used] = context_json(inner_->db, chat_id, anchor, bounded, limit);
  auto messages = collect_messages(texts);
  std::erase_if(messages, [&](const model::Message& m) { return m.chat_id != chat_id; });
  return MessageContext{std::move(messages), used};
}

std::int64_t LocalStore::count_after(const std::string& chat_id, const std::optional<std::string>& anchor) {
  std::lock_guard lock(inner_->mutex);
  return count_after_rows(inner_->db, chat_id, anchor);
}

}  // namespace tavrin::local_store
