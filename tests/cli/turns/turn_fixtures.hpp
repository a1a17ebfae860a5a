// Helpers of the turn engine tests: an App on a temporary home with one bot
// on this Device, the same with the loopback provider connected, and
// assistant messages built part by part.
#pragma once

#include <chrono>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "../app/app_fixtures.hpp"
#include "../env_guard.hpp"
#include "agent/types.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/shell/sessions.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"

namespace tavrin_test {

namespace types = tavrin_agent::types;

struct TurnFixture {
  TempDir dir;
  std::shared_ptr<app::App> app;
  model::Bot bot;
  model::Chat chat;

  explicit TurnFixture(const std::string& bot_name = "Ada") {
    write_machine(dir.path());
    app = load_app(dir.path());
    bot = new_bot(*app, bot_name);
    auto chats = app->with_state([](app::State& s) { return s.chats; });
    for (const auto& c : chats) {
      if (c.bot_ids == std::vector<std::string>{bot.id}) chat = c;
    }
  }

  // Commands a turn started end with the test, and so do the watchers that
  // follow their cards (a watcher keeps an ended command's card a while).
  ~TurnFixture() {
    if (!app) return;
    tavrin::shell::sessions(*app).shutdown(*app);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (tavrin::shell::sessions(*app).watchers() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(tavrin::shell::sessions(*app).watchers(), 0u);
  }

  std::vector<model::Message> messages() { return app->store().all(chat.id); }
};

// The bot's provider is the loopback server once `connect` has run.
struct JobFixture : TurnFixture {
  EnvGuard env;
  TestHttpServer server;

  void connect() {
    env.set("TAVRIN_ANTHROPIC_BASE_URL", server.url(""));
    auto saved = app->update_credentials("anthropic", [](tavrin::credentials::Credentials& c) {
      c.anthropic = tavrin::credentials::ApiKeyCredential{"sk-test", std::nullopt, 1};
    });
    ASSERT_TRUE(saved.ok()) << saved.message();
  }
  model::Job job_for(const model::Message& trigger) {
    return tavrin::runtime::user_turn_job(*app, chat.id, bot.id, trigger.id);
  }
  model::Message say(const std::string& text) {
    auto m = model::Message::create(chat.id, model::Author::you(), model::Body::text(text));
    app->upsert_message(m, false);
    return m;
  }
  // `count` older messages of about `chars` characters each, the user's and
  // the bot's by turns, the first one marked "early-0".
  void history(int count, std::size_t chars) {
    const double start = model::now_seconds() - 10000;
    for (int i = 0; i < count; ++i) {
      const std::string text = "early-" + std::to_string(i) + " " + std::string(chars, 'x');
      auto m = i % 2 == 0 ? model::Message::create(chat.id, model::Author::you(), model::Body::text(text))
                          : model::Message::create(chat.id, model::Author::bot(bot.id), model::Body::text(text));
      m.created_at = start + i;
      app->upsert_message(m, false);
    }
  }
};

inline types::AssistantMessage assistant(const std::vector<std::string>& texts,
                                         types::StopReason stop = types::StopReason::Stop) {
  auto m = types::AssistantMessage::empty("anthropic", "m");
  for (const auto& t : texts) m.parts.push_back(types::TextPart{types::SharedText(t)});
  m.stop_reason = stop;
  return m;
}

inline std::string text_of(const model::Message& m) {
  const auto* t = std::get_if<model::Body::Text>(&m.body.value);
  return t ? t->text : std::string();
}

}  // namespace tavrin_test
