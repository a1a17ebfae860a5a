// The local WebSocket of the real executable against what a web page, a
// hostile local process or a careless client sends: origins, Host headers,
// how many connections and unfinished bytes it holds, ids and names.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_tcp.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace {

using tavrin_platform::child_process::EnvChanges;
using tavrin_platform::Json;
using tavrin_test::RawConnection;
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

// ---- raw WebSocket frames, for messages sent in pieces ----

std::string upgrade_request(std::uint16_t port) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

// A client frame (masked, with a zero mask, so the payload goes as it is).
std::string frame(std::uint8_t opcode, bool fin, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(4, '\0');
  return out + payload;
}

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// The next frame from the server; opcode 0 when the connection ended.
ServerFrame read_frame(RawConnection& c) {
  const std::string head = c.read_exactly(2);
  if (head.size() < 2) return {};
  ServerFrame f;
  f.opcode = static_cast<std::uint8_t>(head[0]) & 0x0f;
  std::uint64_t n = static_cast<std::uint8_t>(head[1]) & 0x7f;
  const std::size_t extended = n == 126 ? 2 : n == 127 ? 8 : 0;
  if (extended) {
    const std::string len = c.read_exactly(extended);
    n = 0;
    for (char b : len) n = (n << 8) | static_cast<std::uint8_t>(b);
  }
  f.payload = c.read_exactly(n);
  return f;
}

// A pong proves the server has read every frame sent before the ping.
bool ping_answered(RawConnection& c) {
  c.send(frame(0x9, true, "p"));
  for (;;) {
    const ServerFrame f = read_frame(c);
    if (f.opcode == 0) return false;
    if (f.opcode == 0xA) return f.payload == "p";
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

TEST(ServeSocket, MoreThanOneHostIsABadRequest) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  const std::string good = "Host: 127.0.0.1:" + std::to_string(s.port) + "\r\n";
  const std::string foreign = "Host: evil.example:" + std::to_string(s.port) + "\r\n";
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

TEST(ServeSocket, UnfinishedMessagesAreBoundedAcrossConnections) {
  ServedHome s;
  ASSERT_NE(s.port, 0);
  // Each under the 16 MiB a message may have; four of them are all the
  // unfinished bytes the server holds at once.
  const std::string head = R"({"id":"held","method":"hello","params":{"pad":")";
  const std::string piece = head + std::string((15 << 20) - head.size(), 'x');
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 4; ++i) {
    auto c = std::make_unique<RawConnection>(s.port);
    c->send(upgrade_request(s.port));
    ASSERT_TRUE(c->read_through("\r\n\r\n").starts_with("HTTP/1.1 101")) << i;
    c->send(frame(0x1, false, piece));
    ASSERT_TRUE(ping_answered(*c)) << i;
    held.push_back(std::move(c));
  }
  // A fifth unfinished message does not fit: that connection is closed.
  RawConnection fifth(s.port);
  fifth.send(upgrade_request(s.port));
  ASSERT_TRUE(fifth.read_through("\r\n\r\n").starts_with("HTTP/1.1 101"));
  fifth.send(frame(0x1, false, piece));
  EXPECT_TRUE(fifth.wait_closed());

  // The process and the held connections go on: a small request on a new
  // connection, and a held message once finished, are answered.
  auto client = WsClient::connect(s.port);
  EXPECT_EQ(client->call(1, "hello")["id"], 1);
  held.front()->send(frame(0x0, true, "\"}}"));
  for (;;) {
    const ServerFrame f = read_frame(*held.front());
    ASSERT_NE(f.opcode, 0) << "the held connection ended";
    if (f.opcode != 0x1 || f.payload.starts_with("{\"event\"")) continue;
    EXPECT_TRUE(f.payload.starts_with(R"({"id":"held","result":{)")) << f.payload.substr(0, 200);
    break;
  }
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
