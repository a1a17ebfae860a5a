// A bot's turn in a real `tavrin serve`, driven over its WebSocket, against
// the loopback provider.
#pragma once

#include <signal.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/tavrin_process.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/app/app_fixtures.hpp"

namespace tavrin_test {

using tavrin_platform::Json;

// The message an event carries, or null.
inline Json message_of(const Json& event) {
  if (!event.contains("data") || !event["data"].contains("message")) return nullptr;
  return event["data"]["message"];
}

// A home with the bot Ada in its direct chat, served by a child process
// whose Anthropic API root is the loopback provider.
struct ServedBot {
  TempHome home;
  TestHttpServer provider;
  std::string chat_id;
  std::string bot_id;
  std::unique_ptr<TavrinProcess> serve;
  std::unique_ptr<WsClient> client;
  std::vector<Json> seen;
  int next_id = 1;

  // `prepare` sees the App of the home before it is served; `env` is set
  // for the served process after the provider's root.
  explicit ServedBot(bool connected, const std::function<void(app::App&)>& prepare = {},
                     const tavrin_platform::child_process::EnvChanges& env = {}) {
    write_machine(home.path());
    {
      auto app = load_app(home.path());
      if (prepare) prepare(*app);
      const auto bot = new_bot(*app, "Ada");
      bot_id = bot.id;
      for (const auto& c : app->with_state([](app::State& s) { return s.chats; })) {
        if (c.bot_ids == std::vector<std::string>{bot.id}) chat_id = c.id;
      }
      if (connected) {
        auto saved = app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
          c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
        });
        EXPECT_TRUE(saved.ok()) << saved.message();
      }
    }
    ProcessOptions options;
    options.env = {{"TAVRIN_ANTHROPIC_BASE_URL", provider.url("")}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    serve = std::make_unique<TavrinProcess>(serve_args(home.path(), "0"), options);
    const auto port = serve->ready_port();
    if (port == 0) throw std::runtime_error("no readiness line: " + serve->ready);
    client = WsClient::connect(port);
  }
  // A test that ended the process itself takes `serve` first.
  ~ServedBot() {
    client.reset();
    if (!serve) return;
    serve->child->signal(SIGTERM);
    serve->wait();
  }

  Json call(const std::string& method, const Json& params) {
    return request(*client, next_id++, method, params, seen);
  }
  Json send(const std::string& text) { return call("chats.send", Json{{"chat_id", chat_id}, {"text", text}}); }
  Json wait_for(const std::function<bool(const Json&)>& match) { return wait_event(*client, seen, match); }
  // Waits for the card that asks before its command runs and allows it;
  // the reply to the answer.
  Json allow_asked() {
    const Json asking = wait_for([](const Json& e) {
      const Json m = message_of(e);
      return m.is_object() && m.value("/body/run/state"_json_pointer, "") == "asking";
    });
    return call("chats.permission",
                Json{{"chat_id", chat_id}, {"message_id", message_of(asking)["id"]}, {"decision", "allow"}});
  }
  Json finished() {
    return wait_for([](const Json& e) { return e["event"] == "job.finished"; });
  }
  // The last form of each message of the chat that the events showed, in
  // the order the messages first appeared.
  std::vector<Json> messages() const {
    std::vector<Json> out;
    for (const auto& e : seen) {
      if (e["event"] != "message.added" && e["event"] != "message.updated") continue;
      const Json m = message_of(e);
      auto it = std::find_if(out.begin(), out.end(), [&](const Json& o) { return o["id"] == m["id"]; });
      if (it == out.end()) {
        out.push_back(m);
      } else {
        *it = m;
      }
    }
    return out;
  }
};

}  // namespace tavrin_test
