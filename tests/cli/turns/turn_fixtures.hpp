// Helpers of the turn engine tests: an App on a temporary home with one bot
// on this Device, and assistant messages built part by part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../app/app_fixtures.hpp"
#include "agent/types.hpp"
#include "support/temp_dir.hpp"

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

  std::vector<model::Message> messages() { return app->store().all(chat.id); }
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
