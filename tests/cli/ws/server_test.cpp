#include "cli/ws/server.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli/ws/request.hpp"
#include "platform/runtime.hpp"
#include "support/async.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws.hpp"
#include "support/ws_client.hpp"

namespace {

using tavrin::events::Event;
using tavrin::events::JobRetry;
using tavrin::events::JobThinking;
using tavrin::ws::Backend;
using tavrin::ws::Outcome;
using tavrin::ws::Server;
using tavrin::ws::ServerOptions;
using tavrin_platform::Json;
using tavrin_platform::Task;
using tavrin_test::WsClient;
using tavrin_test::WsClientOptions;

// A backend whose methods the tests control: "echo" answers its params,
// "fail" answers an error, "hold" waits until the test releases that id;
// "text" writes its result as text (an error when its params say "fail");
// "quick" answers as "echo" does and, like "missing" (no such method), is
// answered at once by the connection itself.
class TestBackend final : public Backend {
 public:
  tavrin_platform::Broadcast<Event> events{512};

  tavrin_platform::BroadcastReceiver<Event> subscribe() override {
    auto rx = events.subscribe();
    bump(subscribers_);
    return rx;
  }
  std::string snapshot_text() override {
    bump(snapshots_);
    return tavrin::ws::snapshot_text(Json{{"snapshot", true}});
  }
  void set_watched_chat(std::optional<std::string> chat_id) override {
    std::lock_guard g(mu_);
    watched_calls_.push_back(std::move(chat_id));
    cv_.notify_all();
  }
  Task<Outcome> dispatch(std::string method, Json params) override {
    bump(dispatched_);
    if (method == "echo" || method == "quick") co_return Json{{"method", method}, {"params", params}};
    if (method == "fail") co_return tavrin_platform::make_error("Unknown chat");
    if (method == "hold") {
      tavrin_platform::Notify release;
      {
        std::lock_guard g(mu_);
        holds_[params.get<int>()] = release;
        cv_.notify_all();
      }
      co_await release.notified();
      co_return Json(params);
    }
    co_return tavrin_platform::make_error("unknown method " + method);
  }
  bool answers_at_once(std::string_view method) const override { return method == "quick" || method == "missing"; }
  bool writes_text(std::string_view method) const override { return method == "text"; }
  Task<tavrin_platform::Result<std::string>> dispatch_text(std::string method, Json params) override {
    bump(dispatched_text_);
    if (params == "fail") co_return tavrin_platform::make_error("No \"text\" today");
    co_return R"({"written":)" + params.dump() + R"(,"by":")" + method + R"("})";
  }

  void release(int id) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return holds_.count(id) > 0; });
    holds_[id].notify_one();
  }
  void wait_subscribers(int n) { wait_for(subscribers_, n); }
  void wait_dispatched(int n) { wait_for(dispatched_, n); }
  void wait_watched_calls(std::size_t n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return watched_calls_.size() >= n; });
  }
  int snapshots() {
    std::lock_guard g(mu_);
    return snapshots_;
  }
  int dispatched() {
    std::lock_guard g(mu_);
    return dispatched_;
  }
  int dispatched_text() {
    std::lock_guard g(mu_);
    return dispatched_text_;
  }
  std::vector<std::optional<std::string>> watched_calls() {
    std::lock_guard g(mu_);
    return watched_calls_;
  }

 private:
  void bump(int& counter) {
    std::lock_guard g(mu_);
    ++counter;
    cv_.notify_all();
  }
  void wait_for(int& counter, int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return counter >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int subscribers_ = 0;
  int dispatched_ = 0;
  int dispatched_text_ = 0;
  int snapshots_ = 0;
  std::map<int, tavrin_platform::Notify> holds_;
  std::vector<std::optional<std::string>> watched_calls_;
};

class WsServerTest : public ::testing::Test {
 protected:
  void start(ServerOptions options = {}) {
    auto bound = Server::bind(tavrin_test::runtime().executor(), backend, std::move(options));
    ASSERT_TRUE(bound.ok()) << bound.message();
    server = *bound;
    port = server->port();
    running = std::make_unique<tavrin_platform::JoinHandle<void>>(
        tavrin_platform::spawn(tavrin_test::runtime().executor(), server->run()));
  }
  void TearDown() override {
    if (!server) return;
    // Connection tasks still parked on the broadcast would otherwise hold
    // each other past the end of the test.
    backend->events.close();
    server->stop();
    tavrin_test::run(running->join());
  }
  // Connects and waits until the connection is subscribed to the events.
  std::unique_ptr<WsClient> connect(int nth, WsClientOptions options = {}) {
    auto client = WsClient::connect(port, std::move(options));
    backend->wait_subscribers(nth);
    return client;
  }

  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<Server> server;
  std::unique_ptr<tavrin_platform::JoinHandle<void>> running;
  std::uint16_t port = 0;
};

Event thinking(int n) { return Event{JobThinking{"chat-" + std::to_string(n), "bot-1"}}; }

TEST_F(WsServerTest, IndexAnswersPlainTextAndOtherRequestsAreRefused) {
  start();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  const auto index = tavrin_test::raw_exchange(port, "GET / HTTP/1.1\r\n" + host);
  EXPECT_EQ(index.reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << index.reply;
  EXPECT_NE(index.reply.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_EQ(index.reply.substr(index.reply.size() - 10), "\r\n\r\ntavrin");
  // A plain GET of /ws is no upgrade and opens nothing.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"GET /ws HTTP/1.1\r\n", "HTTP/1.1 426"},
      {"POST / HTTP/1.1\r\n", "HTTP/1.1 405"},
      {"GET /nothing HTTP/1.1\r\n", "HTTP/1.1 404"},
  };
  for (const auto& [line, status] : refused) {
    EXPECT_EQ(tavrin_test::raw_exchange(port, line + host).reply.rfind(status, 0), 0u) << line;
  }
  EXPECT_EQ(backend->snapshots(), 0);
}

TEST_F(WsServerTest, RepliesEchoIdsAndBadRequestsKeepTheConnection) {
  start();
  auto client = connect(1);
  // The first frame is the reply: nothing was sent on connect.
  EXPECT_EQ(client->call("a", "echo").dump(), R"({"id":"a","result":{"method":"echo","params":null}})");
  EXPECT_EQ(client->call(Json{{"x", {1, 2}}}, "echo", Json{{"k", 1}}).dump(),
            R"({"id":{"x":[1,2]},"result":{"method":"echo","params":{"k":1}}})");
  EXPECT_EQ(client->call(7, "fail").dump(), R"({"error":{"message":"Unknown chat"},"id":7})");

  const std::vector<std::pair<std::string, std::string>> bad = {
      {"not json", "bad request: "},
      {R"({"method":"echo"})", "bad request: missing field `id`"},
      {R"({"id":1})", "bad request: missing field `method`"},
      {R"({"id":1,"method":5})", "bad request: invalid type"},
      {R"({"id":1,"id":2,"method":"echo"})", "bad request: duplicate field `id`"},
      {R"([1,"echo"])", "bad request: "},
      {R"({"id":1,"method":"echo","params":)" + std::string(200, '[') + std::string(200, ']') + "}",
       "bad request: "},
  };
  for (const auto& [text, prefix] : bad) {
    client->send_text(text);
    auto reply = tavrin_platform::parse_json(*client->read_text());
    EXPECT_TRUE(reply["id"].is_null()) << text;
    EXPECT_EQ(reply["error"]["message"].get<std::string>().rfind(prefix, 0), 0u)
        << text << " -> " << reply.dump();
  }
  client->send_binary(R"({"id":9,"method":"echo"})");
  EXPECT_EQ(client->call(10, "echo")["id"], 10);
}

// A result the backend writes as text goes out as it was written, framed
// as every reply; only that method takes the text way.
TEST_F(WsServerTest, ResultsWrittenAsTextAreFramedAsReplies) {
  start();
  auto client = connect(1);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"id":1,"method":"text"})", R"({"id":1,"result":{"written":null,"by":"text"}})"},
      {R"({"id": -0 ,"method":"text","params":[1, 2]})", R"({"id":-0,"result":{"written":[1,2],"by":"text"}})"},
      {R"({"id":"x y","method":"text","params":"fail"})", R"({"error":{"message":"No \"text\" today"},"id":"x y"})"},
      {R"({"id":2,"method":"echo"})", R"({"id":2,"result":{"method":"echo","params":null}})"},
  };
  for (const auto& [request, reply] : cases) {
    client->send_text(request);
    EXPECT_EQ(client->read_text(), reply) << request;
  }
  EXPECT_EQ(backend->dispatched_text(), 3);
  EXPECT_EQ(backend->dispatched(), 1);
}

TEST_F(WsServerTest, RepliesGoOutInTheOrderTheyFinish) {
  start();
  auto client = connect(1);
  // Answered by a task of its own, or at once by the connection: either
  // way it does not wait for the request held before it.
  int hold = 0;
  for (const std::string after : {"echo", "quick"}) {
    SCOPED_TRACE(after);
    ++hold;
    client->send_text(R"({"id":1,"method":"hold","params":)" + std::to_string(hold) + "}");
    client->send_text(R"({"id":2,"method":")" + after + R"("})");
    EXPECT_EQ(tavrin_platform::parse_json(*client->read_text())["id"], 2);
    backend->release(hold);
    EXPECT_EQ(tavrin_platform::parse_json(*client->read_text())["id"], 1);
  }
}

// A request the connection answers at once is framed as any other reply,
// its id echoed and an error given as the dispatcher wrote it.
TEST_F(WsServerTest, RequestsAnsweredAtOnceAreFramedAsEveryReply) {
  start();
  auto client = connect(1);
  EXPECT_EQ(client->call("a", "quick").dump(), R"({"id":"a","result":{"method":"quick","params":null}})");
  EXPECT_EQ(client->call(Json{{"x", {1, 2}}}, "quick", Json{{"k", 1}}).dump(),
            R"({"id":{"x":[1,2]},"result":{"method":"quick","params":{"k":1}}})");
  EXPECT_EQ(client->call(7, "missing").dump(), R"({"error":{"message":"unknown method missing"},"id":7})");
  // Sent without waiting, they are answered in the order they came: each
  // one before the next frame is read.
  constexpr int kPipelined = 300;
  for (int i = 0; i < kPipelined; ++i) {
    client->send_text(R"({"id":)" + std::to_string(i) + R"(,"method":")" + (i % 3 == 0 ? "missing" : "quick") +
                      R"("})");
  }
  for (int i = 0; i < kPipelined; ++i) {
    ASSERT_EQ(tavrin_platform::parse_json(*client->read_text())["id"], i);
  }
}

// Each connection in turn fills its cap; the request after the 64th is
// read but not answered, whether a task would answer it or the connection
// itself, until one of the 64 ends.
TEST_F(WsServerTest, ReadingPausesAtTheRequestsInFlightCap) {
  start();
  int connections = 0;
  int held = 0;  // the hold keys taken by earlier connections
  for (const std::string after : {"echo", "quick"}) {
    SCOPED_TRACE(after);
    auto client = connect(++connections);
    const int dispatched_before = backend->dispatched();
    for (int i = 1; i <= 64; ++i) {
      client->send_text(R"({"id":)" + std::to_string(i) + R"(,"method":"hold","params":)" + std::to_string(held + i) +
                        "}");
    }
    client->send_text(R"({"id":"after","method":")" + after + R"("})");
    backend->wait_dispatched(dispatched_before + 64);
    // Had the 65th request been read, its reply would already be on its way.
    backend->release(held + 5);
    EXPECT_EQ(tavrin_platform::parse_json(*client->read_text())["id"], 5);
    EXPECT_EQ(tavrin_platform::parse_json(*client->read_text())["id"], "after");
    for (int i = 1; i <= 64; ++i) {
      if (i != 5) backend->release(held + i);
    }
    for (int i = 1; i < 64; ++i) ASSERT_TRUE(client->read_text());
    held += 64;
  }
}

TEST_F(WsServerTest, OversizedMessageClosesOnlyThatConnection) {
  ServerOptions options;
  options.max_message_bytes = 4096;
  start(options);
  auto big = connect(1);
  // The server may close while the frame is still being written.
  try {
    big->send_text(R"({"id":1,"method":"echo","params":")" + std::string(8192, 'x') + "\"}");
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(big->read_text());
  backend->wait_watched_calls(1);
  auto next = connect(2);
  EXPECT_EQ(next->call(2, "echo")["id"], 2);
}

TEST_F(WsServerTest, EventsReachEveryConnectionAndClosingClearsTheWatchedChat) {
  start();
  auto first = connect(1);
  auto second = connect(2);
  backend->events.send(thinking(1));
  const std::string expected = thinking(1).to_text();
  EXPECT_EQ(first->read_text(), expected);
  EXPECT_EQ(second->read_text(), expected);
  first->close();
  backend->wait_watched_calls(1);
  EXPECT_EQ(backend->watched_calls(), std::vector<std::optional<std::string>>{std::nullopt});
  EXPECT_EQ(second->call(1, "echo")["id"], 1);
}

TEST_F(WsServerTest, StalledConnectionGetsOneSnapshotInPlaceOfLostEvents) {
  start();
  WsClientOptions small;
  small.receive_buffer = 4096;
  auto stalled = connect(1, small);
  auto live = connect(2);
  // Far more than the queue, the socket buffers and the broadcast hold.
  constexpr int kEvents = 4000;
  const std::string padding(16 * 1024, 'p');
  for (int i = 0; i < kEvents; ++i) {
    backend->events.send(Event{JobRetry{"chat-1", "bot-1", static_cast<std::uint32_t>(i), 0, 0, padding}});
  }
  // The live connection is not held up by the stalled one: it sees the
  // newest event (what it lost is replaced by snapshots of its own).
  for (;;) {
    auto frame = tavrin_platform::parse_json(*live->read_text());
    if (frame["event"] == "job.retry" && frame["data"]["attempt"] == kEvents - 1) break;
  }

  // Each time it fell behind, a snapshot stands where events are missing
  // (it can fall behind again while that snapshot waits for room); everywhere
  // else the events follow each other without a gap.
  int snapshots = 0;
  int last = -1;
  bool after_snapshot = false;
  while (last != kEvents - 1) {
    auto frame = tavrin_platform::parse_json(*stalled->read_text());
    if (frame["event"] == "snapshot") {
      EXPECT_EQ(frame["data"], (Json{{"snapshot", true}}));
      ++snapshots;
      after_snapshot = true;
      continue;
    }
    const int attempt = frame["data"]["attempt"].get<int>();
    if (after_snapshot) {
      EXPECT_GT(attempt, last + 1);
    } else {
      EXPECT_EQ(attempt, last + 1);
    }
    after_snapshot = false;
    last = attempt;
  }
  EXPECT_GE(snapshots, 1);
  EXPECT_EQ(backend->snapshots() >= snapshots, true);
  // Afterwards it goes on with events.
  backend->events.send(thinking(2));
  EXPECT_EQ(stalled->read_text(), thinking(2).to_text());
}

// Replies the connection writes at once and those the writer sends keep
// one order with the events between them: every frame whole, every reply
// and every event once and in the order it was given.
TEST_F(WsServerTest, RepliesWrittenAtOnceKeepTheirOrderWithQueuedRepliesAndEvents) {
  start();
  auto client = connect(1);
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    const char* method = i % 4 == 0 ? "echo" : "quick";
    client->send_text(R"({"id":)" + std::to_string(i) + R"(,"method":")" + method + R"("})");
    backend->events.send(thinking(i));
  }
  // "echo" replies come from tasks and may pass others; the replies
  // answered at once, and the events, each go in the order given.
  int next_event = 0;
  int last_quick = -1;
  std::vector<bool> replied(kRounds, false);
  for (int frames = 0; frames < 2 * kRounds; ++frames) {
    auto frame = tavrin_platform::parse_json(*client->read_text());
    if (frame.contains("event")) {
      ASSERT_EQ(frame["data"]["chat_id"], "chat-" + std::to_string(next_event));
      ++next_event;
      continue;
    }
    const int id = frame["id"].get<int>();
    ASSERT_FALSE(replied[id]);
    replied[id] = true;
    if (id % 4 != 0) {
      ASSERT_GT(id, last_quick);
      last_quick = id;
    }
  }
  EXPECT_EQ(next_event, kRounds);
  EXPECT_EQ(std::count(replied.begin(), replied.end(), true), kRounds);
}

// Past the budget of unfinished messages the connection holding the most
// of them goes: another one, when a small request does not fit (which is
// answered once that one's bytes are given back), or the newcomer itself
// when it holds the most.
TEST_F(WsServerTest, PastTheUnfinishedBudgetTheConnectionHoldingTheMostGoes) {
  ServerOptions options;
  options.max_buffered_bytes = 256 << 10;
  start(options);
  auto larger = tavrin_test::holding(port, 120 << 10);
  auto smaller = tavrin_test::holding(port, 100 << 10);
  ASSERT_TRUE(larger && smaller);
  auto app = connect(3);
  const Json reply = app->call(1, "echo", Json{{"pad", std::string(40 << 10, 'p')}});
  EXPECT_EQ(reply["id"], 1);
  EXPECT_TRUE(reply.contains("result"));
  EXPECT_TRUE(larger->wait_closed());
  EXPECT_TRUE(tavrin_test::ping_answered(*smaller));

  auto newcomer = tavrin_test::holding(port, 200 << 10);
  EXPECT_FALSE(newcomer);  // closed before its ping was read
  EXPECT_TRUE(tavrin_test::ping_answered(*smaller));
  smaller->send(tavrin_test::frame(0x0, true, "\"}}"));
  EXPECT_TRUE(tavrin_test::next_reply(*smaller).starts_with(R"({"error":{"message":"unknown method hello"},"id":"held"})"));
  EXPECT_EQ(app->call(2, "echo")["id"], 2);
}

// A peer that sends requests and reads no reply: once the replies it left
// unsent pass the bound, its connection ends (the others stay).
// Whether a task answers its requests or the connection itself, the
// connection that reads none of them is closed and the other is served.
TEST_F(WsServerTest, AConnectionThatReadsNoReplyIsClosedPastTheQueuedBytes) {
  ServerOptions options;
  options.max_queued_bytes = 1 << 20;
  start(options);
  auto other = connect(1);
  int closed = 0;
  for (const std::string method : {"echo", "quick"}) {
    SCOPED_TRACE(method);
    tavrin_test::RawConnection greedy(port);
    greedy.send(tavrin_test::upgrade_request(port));
    ASSERT_TRUE(greedy.read_through("\r\n\r\n").starts_with("HTTP/1.1 101"));
    backend->wait_subscribers(2 + closed);
    const std::string request =
        R"({"id":1,"method":")" + method + R"(","params":")" + std::string(64 << 10, 'e') + "\"}";
    EXPECT_TRUE(greedy.send_unread(tavrin_test::frame(0x1, true, request), 1000));
    backend->wait_watched_calls(++closed);
    EXPECT_EQ(other->call(2, "echo")["id"], 2);
  }
}

// Events of a connection that stops reading wait once a quarter of the
// queued bytes is taken, whatever the queue's slots would still hold: the
// connection then falls behind and gets a snapshot.
TEST_F(WsServerTest, EventsPastAQuarterOfTheQueuedBytesWaitAndASnapshotStandsForThem) {
  ServerOptions options;
  options.queue_slots = 100000;
  options.max_queued_bytes = 4 << 20;
  start(options);
  WsClientOptions small;
  small.receive_buffer = 4096;
  auto stalled = connect(1, small);
  constexpr int kEvents = 2000;
  const std::string padding(16 << 10, 'p');
  for (int i = 0; i < kEvents; ++i) {
    backend->events.send(Event{JobRetry{"chat-1", "bot-1", static_cast<std::uint32_t>(i), 0, 0, padding}});
  }
  int snapshots = 0;
  for (int last = -1; last != kEvents - 1;) {
    auto frame = tavrin_platform::parse_json(*stalled->read_text());
    if (frame["event"] == "snapshot") {
      ++snapshots;
      continue;
    }
    last = frame["data"]["attempt"].get<int>();
  }
  EXPECT_GE(snapshots, 1);
}

TEST_F(WsServerTest, UpgradeIsRefusedForForeignHostsAndWebOrigins) {
  ServerOptions listed;
  listed.allowed_origins = {"tauri://localhost"};
  start(listed);
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    int status;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, 101},
      {"localhost:" + std::to_string(port), std::nullopt, 101},
      {"evil.example:" + std::to_string(port), std::nullopt, 403},
      {"127.0.0.1:1", std::nullopt, 403},
      {std::nullopt, "https://evil.example", 403},
      {std::nullopt, "null", 403},
      {std::nullopt, "http://localhost:5173", 403},
      {std::nullopt, "chrome-extension://abcdefghijklmnop", 403},
      {std::nullopt, "tauri://localhost", 101},
  };
  for (const auto& c : cases) {
    WsClientOptions options;
    options.host = c.host;
    options.origin = c.origin;
    EXPECT_EQ(WsClient::upgrade_status(port, options), c.status)
        << c.host.value_or("-") << " " << c.origin.value_or("-");
  }
}

TEST_F(WsServerTest, PeerOfAnotherUserIsRefused) {
  ServerOptions options;
  std::atomic<int> checked{0};
  options.peer_check = [&](const tavrin::ws::SocketEnd& ours, const tavrin::ws::SocketEnd&) {
    ++checked;
    return ours.port == 0;  // never: the listener has a port
  };
  start(options);
  EXPECT_EQ(WsClient::upgrade_status(port), 0);
  EXPECT_EQ(checked.load(), 1);
}

TEST_F(WsServerTest, SecondBindOnTheSamePortFails) {
  start();
  ServerOptions options;
  options.port = port;
  auto second = Server::bind(tavrin_test::runtime().executor(), backend, options);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.message(), "cannot bind 127.0.0.1:" + std::to_string(port) +
                                  ": Address already in use. Is another tavrin serve running?");
}

}  // namespace
