// The local WebSocket of the real executable against what a web page, a
// hostile local process or a careless client sends: origins, Host headers,
// how many connections and unfinished bytes it holds, ids and names.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/unicode.hpp"
#include "support/raw_tcp.hpp"
#include "support/raw_ws.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace {

using tavrin_platform::child_process::EnvChanges;
using tavrin_platform::Json;
using tavrin_test::Pipe;
using tavrin_test::frame;
using tavrin_test::holding;
using tavrin_test::next_reply;
using tavrin_test::ping_answered;
using tavrin_test::RawConnection;
using tavrin_test::upgrade_request;
using tavrin_test::request;
using tavrin_test::serve_args;
using tavrin_test::TavrinProcess;
using tavrin_test::WsClient;
using tavrin_test::WsClientOptions;

// A served temporary home.
struct ServedHome {
  explicit ServedHome(EnvChanges env = {}, bool with_machine = false) {
    if (with_machine) tavrin_test::write_machine(home.path());
    tavrin_test::ProcessOptions options;
    options.env = std::move(env);
    options.discard_stderr = true;
    serve = std::make_unique<TavrinProcess>(serve_args(home.path(), "0"), options);
    port = serve->ready_port();
  }
  tavrin_test::TempHome home;
  std::unique_ptr<TavrinProcess> serve;
  std::uint16_t port = 0;
};

int upgrade_with_origin(std::uint16_t port, std::optional<std::string> origin) {
  WsClientOptions options;
  options.origin = std::move(origin);
  return WsClient::upgrade_status(port, options);
}

// Sends `text` as one frame and gives the text of the reply (events on the
// way are skipped).
std::string reply_to(WsClient& client, const std::string& text) {
  client.send_text(text);
  for (;;) {
    auto frame = client.read_text();
    if (!frame) return "(closed)";
    if (!frame->starts_with("{\"event\"")) return *frame;
  }
}

TEST(ServeSocket, EveryBrowserOriginIsRefusedUnlessListed) {
  ServedHome listed(EnvChanges{{"TAVRIN_ALLOWED_ORIGINS", " tauri://localhost , http://localhost:5173,"}});
  ASSERT_NE(listed.port, 0);
  ServedHome plain;
  ASSERT_NE(plain.port, 0);
  struct Case {
    std::optional<std::string> origin;
    int when_listed;
    int by_default;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 101, 101},  // the app and the command line
      {"tauri://localhost", 101, 403},
      {"http://localhost:5173", 101, 403},
      {"http://localhost:3000", 403, 403},  // any local dev server
      {"https://127.0.0.1:8443", 403, 403},
      {"http://[::1]:3000", 403, 403},
      {"file://", 403, 403},  // a downloaded page opened in a browser
      {"null", 403, 403},
      {"chrome-extension://abcdefghijklmnopabcdefghijklmnop", 403, 403},
      {"moz-extension://0b3c5e1a-5c4f-4a0e-9d0e-1f2a3b4c5d6e", 403, 403},
      {"safari-web-extension://ABCDEF", 403, 403},
      {"tauri://localhost.evil.example", 403, 403},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upgrade_with_origin(listed.port, c.origin), c.when_listed) << c.origin.value_or("(none)");
    EXPECT_EQ(upgrade_with_origin(plain.port, c.origin), c.by_default) << c.origin.value_or("(none)");
  }
}

TEST(ServeSocket, MoreThanOneHostOrOriginIsABadRequest) {
  ServedHome s(EnvChanges{{"TAVRIN_ALLOWED_ORIGINS", "tauri://localhost"}});
  ASSERT_NE(s.port, 0);
  const std::string good = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string foreign = "Host: evil.example:" + std::to_string(s.port) + "\r\n";
  const std::string listed = "Origin: tauri://localhost\r\n";
  const std::string evil = "Origin: https://evil.example\r\n";
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
      "Sec-WebSocket-Version: 13\r\n\r\n";
  struct Case {
    std::string request;
    std::string status;
  };
  const std::vector<Case> cases = {
      {"GET /ws HTTP/1.1\r\n" + good + upgrade, "HTTP/1.1 101"},
      {"GET /ws HTTP/1.1\r\n" + good + foreign + upgrade, "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\n" + foreign + good + upgrade, "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\n" + good + good + upgrade, "HTTP/1.1 400"},
      {"GET / HTTP/1.1\r\n" + good + foreign + "Connection: close\r\n\r\n", "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\n" + good + listed + upgrade, "HTTP/1.1 101"},
      {"GET /ws HTTP/1.1\r\n" + good + listed + evil + upgrade, "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\n" + good + evil + listed + upgrade, "HTTP/1.1 400"},
      {"GET /ws HTTP/1.1\r\n" + good + listed + listed + upgrade, "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    RawConnection conn(s.port);
    ASSERT_TRUE(conn.connected());
    conn.send(c.request);
    EXPECT_TRUE(conn.read_through("\r\n\r\n").starts_with(c.status)) << c.request;
  }
}

TEST(ServeSocket, ConnectionsPastTheBoundAreRefusedAndTheOpenOnesKeepWorking) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<WsClient>> open;
  for (int i = 0; i < 64; ++i) open.push_back(WsClient::connect(s.port));
  // The newest is closed unanswered; the ones already open all answer.
  EXPECT_EQ(WsClient::upgrade_status(s.port), 0);
  for (std::size_t i = 0; i < open.size(); ++i) {
    ASSERT_EQ(open[i]->call(static_cast<int>(i), "hello")["id"], i);
  }
  // Once one goes, its slot takes the next connection.
  open.front()->close();
  open.erase(open.begin());
  int status = 0;
  while (status != 101) {
    status = WsClient::upgrade_status(s.port);
    ASSERT_TRUE(status == 0 || status == 101) << status;
  }
  EXPECT_EQ(open.back()->call("last", "hello")["id"], "last");
}

// Sockets that never upgrade (a browser's idle preconnects, a client that
// stalls after connecting) hold every one of the 64 places: the app still
// gets in, each time the oldest of them making room.
TEST(ServeSocket, AtTheSocketCapTheOldestSocketThatNeverUpgradedMakesRoom) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<RawConnection>(s.port));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Accepted in the order they came, after the idle ones.
  auto app = WsClient::connect(s.port);
  EXPECT_EQ(app->call(1, "hello")["id"], 1);
  EXPECT_TRUE(idle[0]->wait_closed());
  auto second = WsClient::connect(s.port);
  EXPECT_EQ(second->call(2, "hello")["id"], 2);
  EXPECT_TRUE(idle[1]->wait_closed());
  // The newest idle one is still served; the app's WebSockets are never
  // the ones that go.
  idle.back()->send("GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port) + "\r\n\r\n");
  EXPECT_TRUE(idle.back()->read_through("tavrin").starts_with("HTTP/1.1 200"));
  EXPECT_EQ(app->call(3, "hello")["id"], 3);
}

// The log of a served process as it comes, read by a thread of its own so
// that the process never waits on a full pipe.
class LogReader {
 public:
  explicit LogReader(int fd) : thread_([this, fd] {
    char buf[4096];
    for (;;) {
      pollfd p[2] = {{fd, POLLIN, 0}, {stop_.read, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) return;
      if (p[1].revents) return;
      if (!p[0].revents) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard g(mu_);
      text_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }) {}
  ~LogReader() {
    const char bye = 0;
    (void)!::write(stop_.write, &bye, 1);
    thread_.join();
  }
  // Waits until `done` holds for the log's complete lines.
  void wait(const std::function<bool(const std::string&)>& done) {
    std::unique_lock lk(mu_);
    ASSERT_TRUE(cv_.wait_for(lk, tavrin_test::kHangGuard, [&] { return done(text_.substr(0, text_.rfind('\n') + 1)); }))
        << text_.substr(0, 2000);
  }

 private:
  Pipe stop_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  std::thread thread_;
};

// The counts of the log lines holding `message`, each from its "count=".
std::vector<long> counts_of(const std::string& log, const std::string& message) {
  std::vector<long> out;
  for (std::size_t at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) {
    const auto field = log.find("count=", at);
    const auto end = log.find('\n', at);
    out.push_back(field < end ? std::stol(log.substr(field + 6)) : 0);
  }
  return out;
}

// Processes of another user connect and close as fast as they can. Each of
// their connections is refused before it takes any place, so the app gets
// in every time meanwhile, and the refusals are logged at most once a
// second, with their count.
TEST(ServeSocket, AnotherUsersFloodNeitherLocksOutTheAppNorFloodsTheLog) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  tavrin_test::TempHome home;
  TavrinProcess serve(serve_args(home.path(), "0"));
  const std::uint16_t port = serve.ready_port();
  ASSERT_NE(port, 0) << serve.ready;
  LogReader log(serve.err.read);
  const auto started = std::chrono::steady_clock::now();

  // Fewer connections than the listen backlog holds, so none is lost
  // unaccepted and every one is counted.
  constexpr int kFlooders = 8;
  constexpr int kEach = 450;
  Pipe counts;
  std::vector<pid_t> flooders;
  for (int f = 0; f < kFlooders; ++f) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setuid(65534) != 0) ::_exit(3);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      int made = 0;
      for (int i = 0; i < kEach; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) ++made;
        ::close(fd);
      }
      if (::write(counts.write, &made, sizeof made) != sizeof made) ::_exit(4);
      ::_exit(0);
    }
    flooders.push_back(pid);
  }
  counts.close_write();

  // The app meanwhile, over and over.
  int rounds = 0;
  for (std::size_t ended = 0; ended < flooders.size();) {
    auto app = WsClient::connect(port);
    ASSERT_EQ(app->call(rounds, "hello")["id"], rounds);
    ++rounds;
    int status = 0;
    for (const pid_t pid : flooders) {
      if (::waitpid(pid, &status, WNOHANG) == pid) ++ended;
    }
  }
  long connected = 0;
  for (int f = 0; f < kFlooders; ++f) {
    int made = 0;
    ASSERT_EQ(::read(counts.read, &made, sizeof made), static_cast<ssize_t>(sizeof made));
    connected += made;
  }
  ASSERT_GT(connected, 0);
  const std::string refused = "refused connections of another user";
  log.wait([&](const std::string& text) {
    long sum = 0;
    for (long c : counts_of(text, refused)) sum += c;
    return sum >= connected;
  });
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  std::string text;
  log.wait([&](const std::string& t) {
    text = t;
    return true;
  });
  const auto lines = counts_of(text, refused);
  long sum = 0;
  for (long c : lines) sum += c;
  EXPECT_EQ(sum, connected);
  EXPECT_LE(static_cast<long>(lines.size()), seconds + 1) << rounds << " rounds of the app";
  serve.child->signal(SIGTERM);
  serve.wait();
}

// Four connections hold all of the 64 MiB budget of unfinished messages
// but 450 bytes, each under the 16 MiB a message may have. The app's next
// request of 1 KB does not fit: the connection holding the most goes, and
// the app is answered.
TEST(ServeSocket, PastTheUnfinishedBudgetTheLargestHolderIsClosed) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<std::size_t> sizes = {16 * kMiB - 30, 16 * kMiB - 10, 16 * kMiB - 390, 16 * kMiB - 20};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const std::size_t size : sizes) {
    held.push_back(holding(s.port, size));
    ASSERT_TRUE(held.back()) << size;
  }
  auto app = WsClient::connect(s.port);
  const Json reply = app->call(1, "hello", Json{{"pad", std::string(1000, 'p')}});
  EXPECT_EQ(reply["id"], 1) << reply.dump().substr(0, 200);
  EXPECT_TRUE(reply.contains("result"));
  // The one holding the most was closed; the others still hold theirs, and
  // a held message once finished is answered.
  EXPECT_TRUE(held[1]->wait_closed());
  for (const std::size_t i : {0u, 2u, 3u}) EXPECT_TRUE(ping_answered(*held[i])) << i;
  held[0]->send(frame(0x0, true, "\"}}"));
  EXPECT_TRUE(next_reply(*held[0]).starts_with(R"({"id":"held","result":{)"));
  EXPECT_EQ(app->call(2, "hello")["id"], 2);
}

// Clients that send requests and never read a reply: what an error quotes
// of a request is cut, and once the replies a connection has left unread
// pass their bound, that connection is closed; the app is not held up.
TEST(ServeSocket, AClientThatNeverReadsIsClosedAndErrorsQuoteLittleOfTheRequest) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  auto app = WsClient::connect(s.port);
  const std::string name(1 << 20, 'm');
  const Json refused = app->call(1, name);
  const std::string message = refused["error"]["message"];
  EXPECT_TRUE(message.starts_with("unknown method mmmm")) << message.substr(0, 100);
  EXPECT_EQ(tavrin_platform::unicode::count_chars(message), 1025u);
  EXPECT_TRUE(message.ends_with("m\u2026"));

  // Each reply echoes its id of a megabyte, as ids come back as sent.
  const std::string greedy_request =
      frame(0x1, true, R"({"id":")" + std::string(1 << 20, 'i') + R"(","method":")" + name + R"("})");
  std::vector<std::unique_ptr<RawConnection>> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(std::make_unique<RawConnection>(s.port));
    greedy.back()->send(upgrade_request(s.port));
    ASSERT_TRUE(greedy.back()->read_through("\r\n\r\n").starts_with("HTTP/1.1 101"));
  }
  for (auto& c : greedy) EXPECT_TRUE(c->send_unread(greedy_request, 300));
  EXPECT_EQ(app->call(2, "hello")["id"], 2);
}

TEST(ServeSocket, RepliesEchoTheIdAsItWasWritten) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  auto client = WsClient::connect(s.port);
  struct Case {
    std::string id;    // as sent
    std::string echo;  // as it comes back
  };
  const std::vector<Case> cases = {
      {"-0", "-0"},
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"1.0", "1.0"},
      {"1e2", "1e2"},
      {"-2.50E-3", "-2.50E-3"},
      {"7", "7"},
      {R"("a\u0041 b")", R"("a\u0041 b")"},
      {R"( { "b" : 1 , "a" : [ -0 , "x y" ] } )", R"({"b":1,"a":[-0,"x y"]})"},
      {"null", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_to(*client, R"({"id":)" + c.id + R"(,"method":"no.such.method"})"),
              R"({"error":{"message":"unknown method no.such.method"},"id":)" + c.echo + "}")
        << c.id;
    EXPECT_TRUE(reply_to(*client, R"({"method":"hello","id":)" + c.id + "}").starts_with(R"({"id":)" + c.echo +
                                                                                          R"(,"result":{)"))
        << c.id;
  }
}

TEST(ServeSocket, ALoneSurrogateIsNamedAsSuch) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  auto client = WsClient::connect(s.port);
  for (const std::string text : {R"("\ud800")", R"("\ud800x")", R"("\udc00")", R"("\ud800\u0041")"}) {
    const Json reply = tavrin_platform::parse_json(reply_to(*client, R"({"id":1,"method":"hello","params":)" + text + "}"));
    EXPECT_TRUE(reply["id"].is_null()) << text;
    EXPECT_TRUE(reply["error"]["message"].get<std::string>().starts_with("bad request: lone surrogate in \\u escape"))
        << text << " -> " << reply.dump();
  }
  // A proper pair is a character.
  EXPECT_EQ(reply_to(*client, R"({"id":"\ud83d\ude00","method":"no.such.method"})"),
            R"({"error":{"message":"unknown method no.such.method"},"id":"\ud83d\ude00"})");
}

// The Device's name as the roster shows it.
std::string device_name(WsClient& client, std::vector<Json>& seen) {
  const Json snapshot = request(client, "boot", "bootstrap", nullptr, seen)["result"];
  for (const auto& d : snapshot["devices"]) return d.value("name", "");
  return "(no device)";
}

TEST(ServeSocket, DeviceNamesAreTrimmedOfUnicodeSpaceAndCapped) {
  ServedHome s({}, true);
  ASSERT_NE(s.port, 0);
  auto client = WsClient::connect(s.port);
  std::vector<Json> seen;
  ASSERT_TRUE(request(*client, 0, "device.rename", Json{{"name", "Desk"}}, seen).contains("result"));
  struct Case {
    std::string name;
    std::string error;   // empty: accepted
    std::string stored;  // the name the roster then shows
  };
  const std::string ideographic = "\u3000", em = "\u2003", nbsp = "\u00a0";
  std::string accented;
  for (int i = 0; i < 64; ++i) accented += "\u00e9";
  const std::vector<Case> cases = {
      {ideographic + em + "Laptop" + nbsp, "", "Laptop"},
      {ideographic + em + nbsp, "Give the Device a name", "Laptop"},
      {std::string(64, 'x'), "", std::string(64, 'x')},
      {std::string(65, 'y'), "Keep the Device name under 64 characters", std::string(64, 'x')},
      {"  " + std::string(64, 'z') + "  ", "", std::string(64, 'z')},
      {accented, "", accented},  // 64 characters in 128 bytes
      {std::string(1 << 20, 'n'), "Keep the Device name under 64 characters", ""},
  };
  std::string last;
  for (const auto& c : cases) {
    const Json reply = request(*client, 1, "device.rename", Json{{"name", c.name}}, seen);
    const std::string shown = c.name.substr(0, 40);
    if (c.error.empty()) {
      EXPECT_TRUE(reply.contains("result")) << shown << " -> " << reply.dump().substr(0, 200);
    } else {
      EXPECT_EQ(reply["error"]["message"], c.error) << shown;
    }
    const std::string expected = c.stored.empty() ? last : c.stored;
    EXPECT_EQ(device_name(*client, seen), expected) << shown;
    last = expected;
  }
}

TEST(ServeSocket, BotNamesAndChatTitlesFromTheAppAreCapped) {
  ServedHome s({}, true);
  ASSERT_NE(s.port, 0);
  auto client = WsClient::connect(s.port);
  std::vector<Json> seen;
  ASSERT_TRUE(request(*client, 0, "device.rename", Json{{"name", "Desk"}}, seen).contains("result"));
  const std::string device = request(*client, 0, "hello", nullptr, seen)["result"]["device_id"];
  const Json made = request(*client, 0, "bots.create", Json{{"name", std::string(24, 'a')}, {"runner_id", device}}, seen);
  ASSERT_TRUE(made.contains("result")) << made.dump();
  const std::string bot = made["result"]["bot"]["id"];
  const Json group =
      request(*client, 0, "chats.create", Json{{"bot_ids", {bot}}, {"title", std::string(100, 't')}}, seen);
  ASSERT_TRUE(group.contains("result")) << group.dump();
  const std::string chat = group["result"]["chat"]["id"];

  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"bots.create", Json{{"name", std::string(25, 'b')}, {"runner_id", device}}, "Keep the name under 24 characters"},
      {"bots.update", Json{{"id", bot}, {"name", std::string(25, 'b')}}, "Keep the name under 24 characters"},
      {"chats.create", Json{{"bot_ids", {bot}}, {"title", std::string(101, 't')}}, "Keep the title under 100 characters"},
      {"chats.rename", Json{{"chat_id", chat}, {"title", std::string(101, 't')}}, "Keep the title under 100 characters"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(request(*client, 1, c.method, c.params, seen)["error"]["message"], c.error) << c.method;
  }
  // Nothing of the refused calls reached the roster.
  const Json snapshot = request(*client, 2, "bootstrap", nullptr, seen)["result"];
  ASSERT_EQ(snapshot["bots"].size(), 1u) << snapshot["bots"].dump();
  EXPECT_EQ(snapshot["bots"][0]["name"], std::string(24, 'a'));
}

TEST(ServeSocket, ANewIdentityRefusesAnOverlongDeviceName) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  auto client = WsClient::connect(s.port);
  std::vector<Json> seen;
  EXPECT_EQ(request(*client, 1, "identity.create", Json{{"device_name", std::string(65, 'd')}}, seen)["error"]["message"],
            "Keep the Device name under 64 characters");
  EXPECT_EQ(request(*client, 2, "hello", nullptr, seen)["result"]["has_identity"], false);
}

}  // namespace
