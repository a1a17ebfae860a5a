// A missing store is placed whole from the empty store's image: it must be
// the store the schema statements make, and it must never take the place
// of a store that is already there.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include "cli/config/config.hpp"
#include "cli/local_store/local_store.hpp"
#include "cli/local_store/store_image.hpp"
#include "store_test_util.hpp"

using tavrin::config::NewFile;
using tavrin::local_store::LocalStore;
using namespace tavrin_test;
namespace fs = std::filesystem;

namespace {

std::vector<std::vector<std::string>> schema_rows(const fs::path& db) {
  SQLite::Database conn(db.string(), SQLITE_OPEN_READONLY);
  SQLite::Statement st(conn,
                       "SELECT type, name, tbl_name, rootpage, coalesce(sql, '<none>') FROM sqlite_schema ORDER BY rowid");
  std::vector<std::vector<std::string>> out;
  while (st.executeStep()) {
    std::vector<std::string> row;
    for (int i = 0; i < 5; ++i) row.push_back(st.getColumn(i).getString());
    out.push_back(std::move(row));
  }
  return out;
}

std::string file_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a directory, sorted.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<std::string> kStoreFiles = {"tavrin.sqlite3", "tavrin.sqlite3-shm", "tavrin.sqlite3-wal"};

void add_job(LocalStore& store, const std::string& id) {
  store.insert_sent_job({id, "chat-1", "bot-1", std::nullopt, "dev-1", 1.0});
}

std::vector<std::string> job_ids(LocalStore& store) {
  std::vector<std::string> ids;
  for (const auto& job : store.sent_jobs()) ids.push_back(job.id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

TEST(LocalStoreImage, PlacedStoreIsTheOneTheStatementsMake) {
  TempDir made_dir, placed_dir;
  // An empty file is there already: the image is not placed and the
  // statements create the schema, as on every home before the image.
  const fs::path made = made_dir.write("tavrin.sqlite3", "");
  const fs::path placed = placed_dir / "tavrin.sqlite3";
  auto made_store = LocalStore::open(made);
  auto placed_store = LocalStore::open(placed);

  // The placed file is the image itself: its open wrote nothing.
  EXPECT_EQ(file_bytes(placed), tavrin::local_store::empty_store_image());
  EXPECT_NE(file_bytes(made), tavrin::local_store::empty_store_image());

  EXPECT_EQ(schema_rows(placed), schema_rows(made));
  // What the file records, read by a connection of its own.
  for (const char* pragma : {"user_version", "application_id", "journal_mode", "page_size", "page_count",
                             "freelist_count", "auto_vacuum", "encoding", "schema_version", "integrity_check"}) {
    const std::string sql = std::string("PRAGMA ") + pragma;
    SQLite::Database a(made.string(), SQLITE_OPEN_READONLY), b(placed.string(), SQLITE_OPEN_READONLY);
    EXPECT_EQ(b.execAndGet(sql).getString(), a.execAndGet(sql).getString()) << pragma;
  }
  // What the store sets on its own connection.
  for (const char* pragma :
       {"foreign_keys", "busy_timeout", "journal_size_limit", "synchronous", "mmap_size", "journal_mode"}) {
    const std::string sql = std::string("PRAGMA ") + pragma;
    EXPECT_EQ(LocalStore::Inner::of(placed_store).db.execAndGet(sql).getString(),
              LocalStore::Inner::of(made_store).db.execAndGet(sql).getString())
        << pragma;
  }
  for (const auto& [dir, store] : {std::pair{&placed_dir, &placed_store}, std::pair{&made_dir, &made_store}}) {
    EXPECT_EQ(entries(dir->path()), kStoreFiles);
    for (const auto& name : kStoreFiles) EXPECT_EQ(file_mode(*dir / name), 0600u) << name;
    add_job(*store, "job-1");
    EXPECT_EQ(job_ids(*store), std::vector<std::string>{"job-1"});
  }
}

TEST(LocalStoreImage, PlacedUnderAPermissiveUmaskIsOwnerOnly) {
  TempDir dir;
  mode_t old = ::umask(0);
  auto store = LocalStore::open(dir / "tavrin.sqlite3");
  ::umask(old);
  ASSERT_EQ(file_bytes(dir / "tavrin.sqlite3"), tavrin::local_store::empty_store_image());
  for (const auto& name : kStoreFiles) EXPECT_EQ(file_mode(dir / name), 0600u) << name;
}

// Whatever is at the store's path (a store with rows, an empty file, a
// dangling link) stays as it was, and the temporary goes.
TEST(LocalStoreImage, NeverTakesThePlaceOfWhatIsThere) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  {
    auto store = LocalStore::open(db);
    add_job(store, "kept");
  }
  const std::string before = file_bytes(db);
  auto r = tavrin::config::place_new_private_file(db, tavrin::local_store::empty_store_image());
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, NewFile::exists);
  EXPECT_EQ(file_bytes(db), before);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"tavrin.sqlite3"});
  auto store = LocalStore::open(db);
  EXPECT_EQ(job_ids(store), std::vector<std::string>{"kept"});

  TempDir other;
  const fs::path empty = other.write("empty", "");
  const fs::path link = other / "link";
  fs::create_symlink(other / "nowhere", link);
  for (const auto& path : {empty, link}) {
    auto placed = tavrin::config::place_new_private_file(path, "bytes");
    ASSERT_TRUE(placed) << placed.message();
    EXPECT_EQ(*placed, NewFile::exists) << path;
  }
  EXPECT_EQ(file_bytes(empty), "");
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
  EXPECT_FALSE(fs::exists(other / "nowhere"));
  EXPECT_EQ(entries(other.path()), (std::vector<std::string>{"empty", "link"}));
}

// Openers racing for a missing store (a one-shot command beside the
// daemon) all end up in the same store: every row each one wrote is there.
TEST(LocalStoreImage, OpenersAtOnceShareOneStore) {
  constexpr int kOpeners = 4;
  for (int round = 0; round < 10; ++round) {
    TempDir dir;
    const fs::path db = dir / "tavrin.sqlite3";
    std::latch start(kOpeners);
    std::vector<std::thread> openers;
    std::vector<std::string> failures(kOpeners);
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&, i] {
        try {
          start.arrive_and_wait();
          auto store = LocalStore::open(db);
          try {
            add_job(store, "job-" + std::to_string(i));
          } catch (const std::exception& e) {
            failures[i] = std::string("writing: ") + e.what();
          }
        } catch (const std::exception& e) {
          failures[i] = std::string("opening: ") + e.what();
        }
      });
    }
    for (auto& t : openers) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
    auto store = LocalStore::open(db);
    EXPECT_EQ(job_ids(store), (std::vector<std::string>{"job-0", "job-1", "job-2", "job-3"})) << "round " << round;
    EXPECT_EQ(entries(dir.path()), kStoreFiles) << "round " << round;
  }
}

// A companion left beside a removed store could be replayed onto the image:
// the store is then created from the statements instead.
TEST(LocalStoreImage, CompanionWithoutAStoreIsNeverPlacedUnder) {
  for (const char* companion : {"tavrin.sqlite3-wal", "tavrin.sqlite3-journal", "tavrin.sqlite3-shm"}) {
    TempDir dir;
    dir.write(companion, "");
    auto store = LocalStore::open(dir / "tavrin.sqlite3");
    EXPECT_NE(file_bytes(dir / "tavrin.sqlite3"), tavrin::local_store::empty_store_image()) << companion;
    EXPECT_EQ(query_int(dir / "tavrin.sqlite3", "SELECT COUNT(*) FROM sqlite_master WHERE name = 'replay_ids_order'"), 1)
        << companion;
    add_job(store, "job-1");
    EXPECT_EQ(job_ids(store), std::vector<std::string>{"job-1"}) << companion;
  }
}

// A store that holds its whole schema is opened without the write lock, so
// another process's long write does not hold up the open.
TEST(LocalStoreImage, WholeStoreOpensBesideAWriter) {
  TempDir dir;
  const fs::path db = dir / "tavrin.sqlite3";
  { auto store = LocalStore::open(db); }
  SQLite::Database writer(db.string(), SQLITE_OPEN_READWRITE);
  writer.exec("BEGIN IMMEDIATE; INSERT INTO device_turns (id, json) VALUES ('d', '[]');");
  auto store = LocalStore::open(db);
  writer.exec("COMMIT");
  EXPECT_EQ(query_int(db, "SELECT COUNT(*) FROM device_turns"), 1);
}
