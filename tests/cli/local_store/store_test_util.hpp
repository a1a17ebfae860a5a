// Shared helpers of the local store tests: a store file in a temporary
// directory and a second, independent connection to inspect it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "cli/local_store/local_store.hpp"
#include "cli/local_store/connection.hpp"
#include "cli/local_store/message_rows.hpp"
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

// A store file with its schema and a connection of the test's own that
// drives the row statements directly.
struct Rows {
  TempDir dir;
  std::filesystem::path path = dir / "tavrin.sqlite3";
  tavrin::local_store::LocalStore store = tavrin::local_store::LocalStore::open(path);
  tavrin::local_store::LocalStore::Inner inner{SQLite::Database{path.string(), SQLITE_OPEN_READWRITE}};
  SQLite::Database& conn = inner.db;

  static tavrin::local_store::MessageColumns row(const std::string& chat, const std::string& id, double at, const std::string& v = "") {
    tavrin::local_store::MessageColumns r;
    r.id = id;
    r.chat_id = chat;
    r.sort_at = at;
    r.created_at = at;
    r.author_kind = "you";
    r.body_kind = "text";
    r.is_complete = true;
    r.text_nonempty = true;
    r.json = id + v;  // the row's "JSON": its id, plus a version mark
    return r;
  }
  tavrin::local_store::RowUpsert upsert(const tavrin::local_store::MessageColumns& r) {
    tavrin::local_store::Tx tx(conn);
    auto out = tavrin::local_store::upsert_message_row(inner, r, [](const std::string&) {});
    tx.commit();
    return out;
  }
  void older(const std::vector<tavrin::local_store::MessageColumns>& rows) {
    tavrin::local_store::Tx tx(conn);
    for (const auto& r : rows) tavrin::local_store::insert_older_row(tx.db(), r);
    tx.commit();
  }
  std::int64_t position(const std::string& id) {
    SQLite::Statement st(conn, "SELECT position FROM messages WHERE id = ?1");
    st.bind(1, id);
    EXPECT_TRUE(st.executeStep()) << id;
    return st.getColumn(0).getInt64();
  }
};

}  // namespace tavrin_test
