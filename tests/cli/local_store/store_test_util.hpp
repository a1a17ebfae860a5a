// Shared helpers of the local store tests: a store file in a temporary
// directory and a second, independent connection to inspect it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli/local_store.hpp"
#include "support/temp_dir.hpp"

namespace tavrin_test {

inline std::int64_t query_int(const std::filesystem::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLITE_OPEN_READWRITE);
  return db.execAndGet(sql).getInt64();
}

inline void exec_sql(const std::filesystem::path& db_path, const std::string& sql) {
  SQLite::Database db(db_path.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  db.exec(sql);
}

inline unsigned file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace tavrin_test
