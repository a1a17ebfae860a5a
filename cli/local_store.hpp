// The local store: one SQLite database (tavrin.sqlite3 in the data
// directory) with a write-ahead log, behind one connection and one lock.
// Every operation takes the lock for its whole run; writers of more than
// one statement run in one transaction that is rolled back on failure.
// Failures are thrown: SQLite errors as SQLite::Exception (a
// std::runtime_error), decoding and opening failures as StoreError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/app/outbox_item.hpp"

namespace SQLite {
class Database;
}

namespace tavrin::local_store {

// A failure with the operation's context in front of its cause:
// "{context}: {cause}".
class StoreError : public std::runtime_error {
 public:
  StoreError(std::string context, const std::string& cause);
  const std::string& context() const { return context_; }

 private:
  std::string context_;
};

class LocalStore {
 public:
  // Opens (creating when missing) the database file at `path`, configures the
  // connection and creates every missing table and index. The file and its
  // -wal and -shm companions are owner-only (0600) from the moment they exist.
  static LocalStore open(const std::filesystem::path& path);

  LocalStore(LocalStore&&) noexcept;
  LocalStore& operator=(LocalStore&&) noexcept;
  ~LocalStore();

  // Deletes every row of every table (one transaction) and truncates the
  // write-ahead log. Outbox positions keep growing after a clear.
  void clear();

  // ---- outbox, applied blobs, sent jobs ----
  std::optional<app::OutboxItem> first_outbox();
  void drop_outbox_group(const std::string& group_name);
  void insert_sent_job(const app::SentJob& job);
  void remove_sent_job(const std::string& job_id);
  // Every sent job, oldest `sent_at` first.
  std::vector<app::SentJob> sent_jobs();

  // ---- relay place before which a chat's older history is still missing ----
  std::optional<std::int64_t> history_before(const std::string& chat_id);
  // None deletes the chat's place.
  void set_history_before(const std::string& chat_id, std::optional<std::int64_t> place);

  // The connection under the store's lock, for code of this module and tests.
  struct Inner;

 private:
  explicit LocalStore(std::unique_ptr<Inner> inner);
  std::unique_ptr<Inner> inner_;
};

}  // namespace tavrin::local_store
