// The real executable answers the command-card, memory and plugin methods
// over its WebSocket: the texts that tell a row from a card, the memory
// overview with where the bot runs, and the request errors of a bot whose
// Runner is another Device.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/child_process.hpp"
#include "cli/requests/local_bot.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "support/ws_client.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/requests/live_card.hpp"

namespace {

using tavrin_platform::child_process::Child;
using tavrin_platform::child_process::SpawnOptions;
using tavrin_platform::Json;
namespace model = tavrin::model;

// The daemon and its port. Port 0 means the readiness line gave none. Whoever holds this has to
// stop the child and reap it.
struct Served {
  std::shared_ptr<Child> child;
  std::uint16_t port = 0;
};

// Starts the daemon on a free port and blocks until its readiness line arrives on a pipe. Failures
// are recorded with EXPECT, so it still returns and the caller must check both fields.
Served start_serve(const std::filesystem::path& home) {
  Served s;
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnOptions options;
  options.program = TAVRIN_BINARY;
  options.args = {"--home", home.string(), "--port", "0", "serve", "--ready-stdout"};
  // Each variable is removed from the child's environment, so settings of the machine running the
  // tests cannot leak in. The "No relay is configured" answer expected below depends on this.
  for (const char* name : {"TAVRIN_RELAY_URL", "TAVRIN_DEV", "TAVRIN_DEFAULT_RELAY_URL", "TAVRIN_MARKETPLACE_URL"}) {
    options.env.push_back({name, std::nullopt});
  }
  options.stdout_fd = out[1];
  std::error_code ec;
  s.child = Child::spawn(tavrin_test::runtime().executor(), options, ec);
  EXPECT_TRUE(s.child) << ec.message();
  ::close(out[1]);
  std::string ready;
  // Reads byte by byte up to the newline. The loop also stops at end of file, which can come only
  // because the parent's copy of the write end is closed above; otherwise a daemon that died early
  // would leave this read waiting forever.
  for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) ready.push_back(c);
  ::close(out[0]);
  const auto port_at = ready.find("\"port\":");
  EXPECT_NE(port_at, std::string::npos) << ready;
  // The searched key `"port":` is 7 characters long, and stoi stops at the first non-digit:
  // `"port":8123,` gives 8123.
  if (port_at != std::string::npos) s.port = static_cast<std::uint16_t>(std::stoi(ready.substr(port_at + 7)));
  return s;
}

TEST(RunnerMethodsServe, CardsMemoryAndRunnersOverTheSocket) {
  tavrin_test::TempHome home;
  tavrin_test::write_machine(home.path(), "zulu");
  std::string device_id, bot_id, chat_id, remote_chat;
  model::Message typed, said, remote_card;
  {
    auto app = tavrin_test::load_app(home.path());
    device_id = *app->this_device_id();
    const auto bot = tavrin_test::new_bot(*app, "Ada");
    bot_id = bot.id;
    auto dm = app->dm_with(bot.id);
    ASSERT_TRUE(dm.ok());
    chat_id = dm->id;
    ASSERT_TRUE(tavrin::requests::memory_write(*app, bot.id, "likes tea", std::nullopt));
    // Two rows without a command, one by the user and one by the bot; the stop and input calls
    // below must refuse them with different texts.
    typed = model::Message::create(chat_id, model::Author::you(), model::Body::text("hi"));
    said = tavrin_test::bot_text(chat_id, bot.id, "hello");
    app->upsert_message(typed, false);
    app->upsert_message(said, false);

    // A bot whose Runner is another Device of the identity.
    model::Device other;
    other.id = tavrin::keys::Machine::generate().pubkey();
    other.name = "yankee";
    other.os = "linux";
    other.box_pubkey = tavrin::keys::Machine::generate().box_pubkey();
    // The Device is added in memory and then saved at once, because the daemon is another process
    // and can learn of it only from disk.
    app->with_state([&](tavrin::app::State& s) { tavrin::app::upsert_device(s.devices, other); });
    app->save_state_now();
    model::Bot far;
    far.name = "Far";
    far.runner_id = other.id;
    far.provider = "anthropic";
    auto made = app->create_bot_with_dm(far);
    ASSERT_TRUE(made.ok()) << (made ? "" : made.message());
    remote_chat = made->second.id;
    remote_card = tavrin_test::command_card(remote_chat, made->first.id, "bash-abcdef", "sleep 30");
    app->upsert_message(remote_card, false);
  }

  auto served = start_serve(home.path());
  // Both are checked before connecting: a null child or port 0 would make the rest meaningless.
  ASSERT_TRUE(served.child && served.port);
  auto client = tavrin_test::WsClient::connect(served.port);
  int id = 0;
  // Numbers the requests and reduces a reply to what the checks need: `result` on success, or
  // `{"error": text}` with the message lifted out of its object, the same shape `error` builds.
  auto call = [&](const std::string& method, Json params) {
    const Json answer = client->call(++id, method, params);
    if (answer.contains("error")) return Json{{"error", answer["error"]["message"]}};
    return answer["result"];
  };
  auto error = [](const std::string& text) { return Json{{"error", text}}; };

  EXPECT_EQ(call("bash.stdin", {{"chat_id", chat_id}, {"message_id", typed.id}, {"text", "y"}}),
            error("That row has no command waiting"));
  EXPECT_EQ(call("bash.stop", {{"chat_id", chat_id}, {"message_id", said.id}}), error("That card has no command running"));
  // This card belongs to the bot on the other Device, so the call cannot be settled here. The
  // answer names that Device by its roster name, not its key.
  EXPECT_EQ(call("bash.stop", {{"chat_id", remote_chat}, {"message_id", remote_card.id}}),
            error("No relay is configured, so this Device cannot reach yankee."));

  const Json memory = call("bots.memory", {{"bot_id", bot_id}});
  EXPECT_EQ(memory["bot_id"], bot_id);
  EXPECT_EQ(memory["here"], true);
  EXPECT_EQ(memory["runner"], "zulu");
  // Stored above as "likes tea" without a line end; the memory comes back with one added.
  EXPECT_EQ(memory["index"]["text"], "likes tea\n") << memory.dump();
  // A number in place of the text is refused in the same words as an absent one.
  EXPECT_EQ(call("bots.memory.write", {{"bot_id", bot_id}, {"text", 3}}), error("missing text"));
  const Json written = call("bots.memory.write", {{"bot_id", bot_id}, {"text", "likes coffee"}});
  EXPECT_TRUE(written.contains("hash")) << written.dump();

  EXPECT_EQ(call("plugins.detail", {{"runner_id", device_id}, {"plugin_id", "none"}}), error("Unknown plugin"));
  // An unknown Runner is reported before the plugin matters: "none" does not exist here either,
  // yet the answer is about the Runner. The call above names a known Runner and so gets as far as
  // the plugin.
  EXPECT_EQ(call("plugins.uninstall", {{"runner_id", "device-elsewhere"}, {"plugin_id", "none"}}),
            error("That bot is assigned to a Runner this Device does not know yet."));

  // The wait only sees the process end; `reap` then collects it, so no zombie stays behind in the
  // test process.
  served.child->signal(SIGTERM);
  (void)tavrin_test::run_boxed(served.child->wait_exit());
  served.child->reap();
}

}  // namespace
