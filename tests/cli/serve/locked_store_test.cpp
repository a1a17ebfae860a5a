// A real `tavrin serve` whose store another connection holds locked for
// writing while a bot's reply streams: the reply is kept in memory and its
// turn stays open until the retry writes it once the lock goes, it then
// survives a kill -9, and an exit while the lock is still held names what
// stays unsaved.
#include <signal.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/record.hpp"
#include "support/anthropic_replies.hpp"
#include "support/store_faults.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace tavrin_test {
namespace {

using tavrin_platform::Json;

constexpr const char* kWhole = "Working on it.\n\nDone.";

// A home with the bot Ada and her direct chat, served by a child process
// whose Anthropic API root is the loopback provider, answering with a
// reply of two paragraphs.
struct LockedHome {
  void start() {
    write_machine(home.path());
    {
      auto app = load_app(home.path());
      const auto bot = new_bot(*app, "Ada");
      dm = app->dm_with(bot.id)->id;
      ASSERT_TRUE(app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
                       c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
                     }).ok());
    }
    ScriptedResponse reply = ScriptedResponse::sse(anthropic_events({"Working on it.\n\n", "Done."}));
    // The rest of the reply waits until the lock is held.
    reply.chunks.at(3).gate = rest;
    provider.enqueue(std::move(reply));
    ProcessOptions options;
    // Each refused write waits 200 ms for the lock, not the product's 5 s.
    options.env = {{"TAVRIN_ANTHROPIC_BASE_URL", provider.url("")}, {"TAVRIN_STORE_BUSY_MS", "200"}};
    serve = std::make_unique<TavrinProcess>(serve_args(home.path(), "0"), options);
    const std::uint16_t port = serve->ready_port();
    ASSERT_NE(port, 0) << serve->ready;
    client = WsClient::connect(port);
  }
  ~LockedHome() {
    client.reset();
    if (serve) {
      serve->child->signal(SIGKILL);
      serve->wait();
    }
  }

  Json call(const std::string& method, const Json& params) { return request(*client, ++next_id, method, params, seen); }

  // Starts the turn, takes the lock once its first paragraph is stored,
  // and lets the rest stream; `id` is the reply's, once the daemon's log
  // says that the store refused it and it is kept in memory.
  void reply_kept_in_memory(std::string& id) {
    ASSERT_TRUE(call("chats.send", Json{{"chat_id", dm}, {"text", "Go"}}).contains("result"));
    const Json shown = wait_event(*client, seen, [](const Json& e) {
      const Json m = e.value("/data/message"_json_pointer, Json());
      return m.is_object() && m["state"]["kind"] == "streaming";
    });
    id = shown["data"]["message"]["id"];
    lock = std::make_unique<StoreWriteLock>(store());
    rest.open();
    // The first line about the refused message: kept, or (as it must not
    // be) dropped.
    std::string line;
    do {
      line = read_line(serve->err.read);
      log += line;
    } while (!line.empty() && line.find("keeping a message until the store takes it") == std::string::npos &&
             line.find("storing transcript message") == std::string::npos);
    ASSERT_NE(line.find("keeping a message until the store takes it"), std::string::npos) << log;
    EXPECT_NE(log.find("database is locked"), std::string::npos) << log;
    // A round trip brings every event sent before it: the turn is not
    // over while its reply is owed.
    call("hello", nullptr);
    EXPECT_FALSE(finished()) << log;
  }

  bool finished() const {
    for (const auto& e : seen)
      if (e["event"] == "job.finished") return true;
    return false;
  }

  // Whether the next process loads the whole reply `id`, complete.
  bool holds_whole_reply(const std::string& id) {
    auto app = load_app(home.path());
    for (const auto& m : app->message_page(dm, std::nullopt, 60).messages) {
      if (m.id != id) continue;
      const Json j = tavrin_platform::record::to_value(m);
      return j["state"]["kind"] == "complete" && j["body"]["text"] == kWhole;
    }
    return false;
  }

  std::filesystem::path store() const { return home.path() / "tavrin.sqlite3"; }

  TempHome home;
  TestHttpServer provider;
  Gate rest;
  std::unique_ptr<TavrinProcess> serve;
  std::unique_ptr<WsClient> client;
  std::unique_ptr<StoreWriteLock> lock;
  std::vector<Json> seen;
  std::string log;
  int next_id = 0;
  std::string dm;
};

TEST(LockedStore, AReplyKeptInMemoryLandsOnceTheLockGoesAndSurvivesAKill) {
  LockedHome h;
  ASSERT_NO_FATAL_FAILURE(h.start());
  std::string id;
  ASSERT_NO_FATAL_FAILURE(h.reply_kept_in_memory(id));
  h.lock->release();

  // The retry, not a later change, writes it; then the turn ends.
  ASSERT_TRUE(read_log_until(*h.serve, "saved state after failed attempts", h.log)) << h.log;
  wait_event(*h.client, h.seen, [](const Json& e) { return e["event"] == "job.finished"; });
  h.client.reset();
  h.serve->child->signal(SIGKILL);
  EXPECT_EQ(h.serve->wait().signal, SIGKILL);
  h.serve.reset();
  EXPECT_TRUE(h.holds_whole_reply(id)) << h.log;
}

TEST(LockedStore, AStopTriesOnceMoreAndNamesWhatStaysUnsaved) {
  // Released before the stop: the last try lands. Still held: it cannot,
  // and the log names the reply.
  for (const bool released_before_stop : {true, false}) {
    SCOPED_TRACE(released_before_stop ? "released" : "held");
    LockedHome h;
    ASSERT_NO_FATAL_FAILURE(h.start());
    std::string id;
    ASSERT_NO_FATAL_FAILURE(h.reply_kept_in_memory(id));
    if (released_before_stop) h.lock->release();
    h.serve->child->signal(SIGTERM);
    EXPECT_EQ(h.serve->wait().signal, SIGTERM);
    h.log += read_all(h.serve->err.read);
    h.serve.reset();
    h.lock.reset();
    if (released_before_stop) {
      EXPECT_TRUE(h.holds_whole_reply(id)) << h.log;
      EXPECT_EQ(h.log.find("state stays unsaved"), std::string::npos) << h.log;
    } else {
      EXPECT_FALSE(h.holds_whole_reply(id)) << h.log;
      EXPECT_NE(h.log.find("ERROR"), std::string::npos) << h.log;
      EXPECT_NE(h.log.find("state stays unsaved at exit"), std::string::npos) << h.log;
      EXPECT_NE(h.log.find(h.dm + "/" + id), std::string::npos) << h.log;
    }
  }
}

}  // namespace
}  // namespace tavrin_test
