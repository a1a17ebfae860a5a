// A real `tavrin serve` whose store another connection holds locked for
// writing: the changes it acknowledges meanwhile are written once the lock
// goes (with their roster blob), survive a kill -9 after that, and an exit
// while the lock is still held says what stays unsaved.
#include <signal.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>

#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

// The store's write lock, held by a connection of this test process until
// `release`.
class WriteLock {
 public:
  explicit WriteLock(const std::filesystem::path& store)
      : db_(std::make_unique<SQLite::Database>(store.string(), SQLite::OPEN_READWRITE)) {
    // The daemon may be in the middle of a write of its own.
    db_->setBusyTimeout(60000);
    db_->exec("BEGIN IMMEDIATE");
  }
  void release() {
    if (!db_) return;
    db_->exec("ROLLBACK");
    db_.reset();
  }
  ~WriteLock() { release(); }

 private:
  std::unique_ptr<SQLite::Database> db_;
};

std::set<std::string> stored_chats(const std::filesystem::path& store) {
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT id FROM chats");
  std::set<std::string> ids;
  while (st.executeStep()) ids.insert(st.getColumn(0).getString());
  return ids;
}

std::size_t roster_blobs(const std::filesystem::path& store) {
  SQLite::Database db(store.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(db, "SELECT COUNT(*) FROM outbox WHERE kind = 'roster'");
  st.executeStep();
  return static_cast<std::size_t>(st.getColumn(0).getInt64());
}

class LockedStore : public ::testing::Test {
 protected:
  void SetUp() override {
    write_machine(home.path());
    serve = std::make_unique<TavrinProcess>(serve_args(home.path(), "0"));
    const std::uint16_t port = serve->ready_port();
    ASSERT_NE(port, 0) << serve->ready;
    client = WsClient::connect(port);
    ASSERT_EQ(call("device.rename", Json{{"name", "Desk"}})["result"]["name"], "Desk");
    const std::string device = call("hello", nullptr)["result"]["device_id"];
    const Json bot = call("bots.create", Json{{"name", "Ada"}, {"runner_id", device}});
    ASSERT_TRUE(bot.contains("result")) << bot.dump();
    bot_id = bot["result"]["bot"]["id"];
  }

  Json call(const std::string& method, const Json& params) { return request(*client, ++next_id, method, params, seen); }

  // Chats made over the API while the lock is held; their ids as answered.
  std::vector<std::string> create_chats(int count) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      const Json made = call("chats.create", Json{{"bot_ids", {bot_id}}, {"title", "Team " + std::to_string(i)}});
      EXPECT_TRUE(made.contains("result")) << made.dump();
      if (made.contains("result")) ids.push_back(made["result"]["chat"]["id"]);
    }
    return ids;
  }

  std::filesystem::path store() const { return home.path() / "tavrin.sqlite3"; }

  TempHome home;
  std::unique_ptr<TavrinProcess> serve;
  std::unique_ptr<WsClient> client;
  std::vector<Json> seen;
  int next_id = 0;
  std::string bot_id;
};

TEST_F(LockedStore, AcknowledgedChangesLandOnceTheLockGoesAndSurviveAKill) {
  WriteLock lock(store());
  const auto acknowledged = create_chats(2);
  ASSERT_EQ(acknowledged.size(), 2u);
  std::string log;
  ASSERT_TRUE(read_log_until(*serve, "saving state", log)) << log;
  EXPECT_NE(log.find("database is locked"), std::string::npos) << log;
  EXPECT_NE(log.find("WARN"), std::string::npos) << log;
  lock.release();

  // The retry, not a later change, writes them.
  ASSERT_TRUE(read_log_until(*serve, "saved state after failed attempts", log)) << log;
  serve->child->signal(SIGKILL);
  EXPECT_EQ(serve->wait().signal, SIGKILL);

  const auto chats = stored_chats(store());
  for (const auto& id : acknowledged) EXPECT_TRUE(chats.count(id)) << id;
  EXPECT_EQ(roster_blobs(store()), 1u);
  // The next process starts from them.
  auto app = load_app(home.path());
  ASSERT_TRUE(app);
  for (const auto& id : acknowledged) EXPECT_TRUE(app->chat(id)) << id;
}

TEST_F(LockedStore, AStopTriesOnceMoreAndSaysWhatStaysUnsaved) {
  struct Case {
    bool released_before_stop;
  };
  // Released before the stop: the last try lands. Still held: it cannot,
  // and the log says so.
  for (const Case c : {Case{true}, Case{false}}) {
    if (!serve) SetUp();
    auto lock = std::make_unique<WriteLock>(store());
    const auto acknowledged = create_chats(1);
    ASSERT_EQ(acknowledged.size(), 1u);
    if (c.released_before_stop) lock->release();
    serve->child->signal(SIGTERM);
    EXPECT_EQ(serve->wait().signal, SIGTERM);
    const std::string log = read_all(serve->err.read);
    lock.reset();
    const auto chats = stored_chats(store());
    if (c.released_before_stop) {
      EXPECT_TRUE(chats.count(acknowledged[0])) << log;
      EXPECT_EQ(log.find("state stays unsaved"), std::string::npos) << log;
    } else {
      EXPECT_FALSE(chats.count(acknowledged[0])) << log;
      EXPECT_NE(log.find("ERROR"), std::string::npos) << log;
      EXPECT_NE(log.find("state stays unsaved at exit"), std::string::npos) << log;
      EXPECT_NE(log.find("roster"), std::string::npos) << log;
    }
    client.reset();
    serve.reset();
  }
}

}  // namespace
}  // namespace tavrin_test
