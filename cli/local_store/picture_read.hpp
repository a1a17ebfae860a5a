// Reads of the local store for one picture of every chat: which chats'
// older history is on the relay only, and the newest page of each, at one
// moment.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/local_store/local_store.hpp"

namespace SQLite {
class Statement;
}

namespace tavrin::local_store {

// One chat's newest page as it is read, oldest first. Each stored text is
// the row's own bytes as SQLite holds them, good until the next is taken:
// a reader that copies them through copies them once.
class PageRows {
 public:
  // Whether the chat has rows older than the page.
  bool has_older() const { return has_older_; }
  // Takes the next row's stored text; false after the last. Throws what
  // the read throws.
  bool next(std::string_view& text);

 private:
  friend class PageRowsReader;
  explicit PageRows(SQLite::Statement& st) : st_(st) {}
  SQLite::Statement& st_;
  bool has_older_ = false;
  bool taken_ = true;  // the row the statement is on was handed out (or there is none)
  bool done_ = false;
};

// The picture's reads, in one read transaction under the store's lock, so
// they show one moment and no read opens and closes one of its own:
// `partial` gets chats_with_history_before() (none when it cannot be read,
// which is logged), then the newest page of up to `limit` messages of each
// of `chat_ids` in turn goes to `page(i, rows)`, or `failed(i, error)`
// when that read could not start, and the rest go on. Neither callback may
// use the store (its lock is held).
void read_picture(LocalStore& store, const std::vector<std::string>& chat_ids, std::uint64_t limit,
                  std::vector<std::string>& partial, const std::function<void(std::size_t, PageRows&)>& page,
                  const std::function<void(std::size_t, const std::exception&)>& failed);

}  // namespace tavrin::local_store
