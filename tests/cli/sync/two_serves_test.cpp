// Two serving processes of one identity on the fake relay: A creates the
// identity, B pairs with it over the local API, and the sync task of each
// carries what one Device writes to the other, down to B's unpairing.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/anthropic_replies.hpp"
#include "support/fake_relay.hpp"
#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/ws_client.hpp"
#include "tests/cli/sync/background.hpp"

namespace tavrin_test {
namespace {

namespace fs = std::filesystem;
using tavrin_platform::Json;

struct Served {
  TempDir home{"tavrin-serve"};
  std::unique_ptr<TavrinProcess> process;
  std::unique_ptr<WsClient> ws;
  std::vector<Json> seen;
  int next_id = 1;

  void start(const std::string& relay, const std::string& provider = "") {
    ProcessOptions options;
    options.env = {{"TAVRIN_RELAY_URL", relay}};
    if (!provider.empty()) options.env.push_back({"TAVRIN_ANTHROPIC_BASE_URL", provider});
    process = std::make_unique<TavrinProcess>(serve_args(home.path(), "0"), options);
    const auto port = process->ready_port();
    ASSERT_NE(port, 0);
    ws = WsClient::connect(port);
  }
  Json call(const std::string& method, const Json& params = nullptr) {
    return request(*ws, next_id++, method, params, seen);
  }
  // Ends the process and gives everything it logged.
  std::string stop() {
    ws.reset();
    process->child->signal(SIGTERM);
    process->finish();
    return process->stderr_text;
  }
};

struct TwoServes : ::testing::Test {
  FakeRelay relay;
  TestHttpServer provider;
  Served a;
  Served b;
  std::string b_id;

  void SetUp() override {
    a.start(relay.url());
    b.start(relay.url(), provider.url(""));
    ASSERT_TRUE(a.call("identity.create", Json{{"device_name", "desk"}})["result"]["phrase"].is_array());
    const Json started = a.call("pair.start")["result"];
    ASSERT_TRUE(started["pairing_string"].is_string()) << started.dump();
    const Json joined =
        b.call("pair.accept", Json{{"pairing_string", started["pairing_string"]}, {"device_name", "laptop"}});
    ASSERT_TRUE(joined["result"]["id"].is_string()) << joined.dump();
    b_id = joined["result"]["id"];
  }
  // Connects B to the loopback provider and creates, on A, a bot that B
  // runs; `chat_id` is its chat once B knows the bot, before any job can
  // reach it.
  void create_bot_run_by_b(std::string& chat_id) {
    provider.on("/v1/models", ScriptedResponse::json(200, R"({"data":[]})"));
    const Json connected = b.call("providers.connect_anthropic", Json{{"api_key", "sk-test"}});
    ASSERT_FALSE(connected.contains("error")) << connected.dump();
    const Json bot = a.call("bots.create", Json{{"name", "Ada"}, {"runner_id", b_id}, {"provider", "anthropic"}});
    ASSERT_TRUE(bot["result"]["bot"]["id"].is_string()) << bot.dump();
    chat_id = bot["result"]["chat_id"];
    ASSERT_TRUE(eventually([&] { return b.call("bootstrap").dump().find(chat_id) != std::string::npos; }));
  }
  // The secrets of both homes that must never reach a log line.
  std::vector<std::string> secrets() {
    std::vector<std::string> out;
    for (auto* s : {&a, &b}) {
      const auto path = s->home.path() / "machine.json";
      if (!fs::exists(path)) continue;
      const Json machine = tavrin_platform::parse_json(*tavrin::config::read_regular_file(path));
      out.push_back(machine["account_dek"]);
      out.push_back(machine["machine_secret"]);
    }
    return out;
  }
  void expect_clean_logs(const std::vector<std::string>& secrets) {
    for (auto* s : {&a, &b}) {
      const std::string log = s->stop();
      EXPECT_EQ(log.find("Bearer"), std::string::npos);
      for (const auto& secret : secrets) EXPECT_EQ(log.find(secret), std::string::npos);
    }
  }
};

TEST_F(TwoServes, AMessageWrittenOnOneDeviceAppearsOnTheOther) {
  const auto keys = secrets();
  Json bot = a.call("bots.create", Json{{"name", "Ada"}, {"runner_id", b_id}});
  ASSERT_TRUE(bot["result"]["bot"]["id"].is_string()) << bot.dump();
  Json created = a.call("chats.create", Json{{"title", "Notes"}, {"bot_ids", {bot["result"]["bot"]["id"]}}});
  ASSERT_TRUE(created["result"]["chat"]["id"].is_string()) << created.dump();
  const Json chat = created["result"]["chat"];
  const std::string chat_id = chat["id"];
  const Json sent = a.call("chats.send", Json{{"chat_id", chat_id}, {"text", "hello from the desk"}});
  ASSERT_FALSE(sent.contains("error")) << sent.dump();
  EXPECT_TRUE(eventually([&] {
    const Json page = b.call("chats.messages", Json{{"chat_id", chat_id}, {"limit", 50}});
    return page.dump().find("hello from the desk") != std::string::npos;
  }));
  expect_clean_logs(keys);
}

// A bot run by B answers a message written on A: the job travels to B, the
// reply comes back to A and A's job ends.
TEST_F(TwoServes, ABotRunByTheOtherDeviceAnswersHere) {
  provider.enqueue(anthropic_reply("Hello from the laptop."));
  std::string chat_id;
  ASSERT_NO_FATAL_FAILURE(create_bot_run_by_b(chat_id));
  const Json sent = a.call("chats.send", Json{{"chat_id", chat_id}, {"text", "hello from the desk"}});
  ASSERT_FALSE(sent.contains("error")) << sent.dump();
  const Json done = wait_event(*a.ws, a.seen, [](const Json& e) { return e["event"] == "job.finished"; });
  EXPECT_EQ(done["data"]["chat_id"], chat_id);
  EXPECT_TRUE(eventually([&] {
    const Json page = a.call("chats.messages", Json{{"chat_id", chat_id}, {"limit", 50}});
    return page.dump().find("Hello from the laptop.") != std::string::npos;
  }));
  EXPECT_EQ(provider.request_count(), 2u);  // the key's check and the turn
}

// A file attached on A reaches the bot run by B: B fetches it from the relay
// and the model reads it in its working directory.
TEST_F(TwoServes, AFileAttachedHereReachesTheBotOnTheOtherDevice) {
  provider.enqueue(anthropic_reply("Got it."));
  std::string chat_id;
  ASSERT_NO_FATAL_FAILURE(create_bot_run_by_b(chat_id));
  TempDir files;
  const auto note = files.path() / "plan-notes.txt";
  {
    std::ofstream out(note);
    out << "the plan\n";
  }
  const Json sent = a.call("chats.send", Json{{"chat_id", chat_id},
                                              {"text", "read this"},
                                              {"attachments", Json::array({Json{{"path", note.string()}}})}});
  ASSERT_FALSE(sent.contains("error")) << sent.dump();
  wait_event(*a.ws, a.seen, [](const Json& e) { return e["event"] == "job.finished"; });
  ASSERT_EQ(provider.request_count(), 2u);
  EXPECT_NE(provider.requests()[1].body.find("plan-notes.txt"), std::string::npos) << provider.requests()[1].body;
  const std::string id = sent["result"]["message"]["body"]["attachments"][0]["id"];
  EXPECT_TRUE(fs::exists(b.home.path() / "files" / id));
}

// "chats.stop" on A ends the job B is running for A.
TEST_F(TwoServes, StoppingHereCancelsTheJobOnTheOtherDevice) {
  provider.enqueue(anthropic_stalled("Working on it.\n\nStill"));
  std::string chat_id;
  ASSERT_NO_FATAL_FAILURE(create_bot_run_by_b(chat_id));
  ASSERT_FALSE(a.call("chats.send", Json{{"chat_id", chat_id}, {"text", "take your time"}}).contains("error"));
  // B's turn is streaming: its first paragraph reached A.
  ASSERT_TRUE(eventually([&] {
    const Json page = a.call("chats.messages", Json{{"chat_id", chat_id}, {"limit", 50}});
    return page.dump().find("Working on it.") != std::string::npos;
  }));
  EXPECT_EQ(a.call("chats.stop", Json{{"chat_id", chat_id}})["result"], nullptr);
  wait_event(*a.ws, a.seen, [](const Json& e) { return e["event"] == "job.finished"; });
  wait_event(*b.ws, b.seen, [](const Json& e) { return e["event"] == "job.finished"; });
}

// A command B's bot runs waits for a line; "bash.stdin" on A types it on
// B's terminal, and the card A shows ends with what was typed.
TEST_F(TwoServes, TypingHereReachesACommandOnTheOtherDevice) {
  provider.enqueue(anthropic_bash("Waiting for your line.", "head -n 1"));
  provider.enqueue(anthropic_reply("Got your line."));
  std::string chat_id;
  ASSERT_NO_FATAL_FAILURE(create_bot_run_by_b(chat_id));
  ASSERT_FALSE(a.call("chats.send", Json{{"chat_id", chat_id}, {"text", "read a line"}}).contains("error"));
  auto card_on_a = [&] {
    const Json page = a.call("chats.messages", Json{{"chat_id", chat_id}, {"limit", 50}});
    for (const auto& m : page["result"]["messages"])
      if (m.value("/body/kind"_json_pointer, "") == "tool" && m.contains("/body/run"_json_pointer)) return m;
    return Json();
  };
  // A knows the card once B's command has its session.
  Json card;
  ASSERT_TRUE(eventually([&] {
    card = card_on_a();
    return card.is_object() && card["body"]["run"].contains("session_id") &&
           card["body"]["run"].value("state", "") == "running";
  })) << card.dump();
  const Json typed = a.call("bash.stdin", Json{{"chat_id", chat_id}, {"message_id", card["id"]}, {"text", "typed on the desk"}});
  EXPECT_EQ(typed["result"], (Json{{"sent", true}})) << typed.dump();
  EXPECT_TRUE(eventually([&] {
    card = card_on_a();
    return card.is_object() && card["body"]["run"].value("state", "") == "exited";
  })) << card.dump();
  EXPECT_NE(card["body"]["run"].value("output", "").find("typed on the desk"), std::string::npos) << card.dump();
  wait_event(*a.ws, a.seen, [](const Json& e) { return e["event"] == "job.finished"; });
}

// While B is down, a message for its bot says so and waits on the relay.
TEST_F(TwoServes, ABotWhoseDeviceIsDownGetsTheOfflineNotice) {
  const Json bot = a.call("bots.create", Json{{"name", "Ada"}, {"runner_id", b_id}});
  const std::string chat_id = bot["result"]["chat_id"];
  ASSERT_TRUE(eventually([&] { return b.call("bootstrap").dump().find(chat_id) != std::string::npos; }));
  b.stop();
  ASSERT_TRUE(eventually([&] {
    const Json devices = a.call("bootstrap")["result"]["devices"];
    for (const auto& d : devices)
      if (d.value("id", "") == b_id) return d.value("status", "") == "offline";
    return false;
  }));
  ASSERT_FALSE(a.call("chats.send", Json{{"chat_id", chat_id}, {"text", "are you there"}}).contains("error"));
  EXPECT_TRUE(eventually([&] {
    const Json page = a.call("chats.messages", Json{{"chat_id", chat_id}, {"limit", 50}});
    return page.dump().find("Ada runs on laptop, which is offline. This turn waits on the relay until it reconnects.") !=
           std::string::npos;
  }));
}

TEST_F(TwoServes, UnpairingTheOtherDeviceMakesItLeaveWithItsKeysSetAside) {
  const auto keys = secrets();
  // B is known to A once its machine blob or presence arrived.
  ASSERT_TRUE(eventually([&] { return a.call("bootstrap").dump().find(b_id) != std::string::npos; }));
  const Json unpaired = a.call("device.unpair", Json{{"id", b_id}});
  ASSERT_FALSE(unpaired.contains("error")) << unpaired.dump();
  EXPECT_TRUE(relay.is_revoked(b_id));
  b.call("sync.wake");
  EXPECT_TRUE(eventually([&] { return !fs::exists(b.home.path() / "machine.json"); }));
  bool aside = false;
  for (const auto& entry : fs::directory_iterator(b.home.path()))
    if (entry.path().filename().string().rfind("revoked-", 0) == 0)
      aside = fs::exists(entry.path() / "machine.json");
  EXPECT_TRUE(aside);
  expect_clean_logs(keys);
}

}  // namespace
}  // namespace tavrin_test
