// A command card with a real command on a pseudo-terminal behind it,
// registered the way a turn registers its bash call.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/shell/turn_sessions.hpp"
#include "support/async.hpp"
#include "tests/cli/requests/two_devices.hpp"

namespace tavrin_test {

using tavrin_agent::tools::bash_session::BashSession;

struct LiveCard {
  std::shared_ptr<BashSession> session;
  model::Message card;

  // The cleaned output so far, joined.
  std::string output() const {
    std::string out;
    for (const auto& line : session->last_lines(50)) out += line + "\n";
    return out;
  }
  bool shows(const std::string& text) const {
    return eventually([&] { return output().find(text) != std::string::npos; });
  }
  bool ended() const {
    return eventually([&] { return session->end().has_value(); });
  }
};

inline model::Message command_card(const std::string& chat_id, const std::string& bot_id,
                                   std::optional<std::string> session_id, const std::string& command) {
  model::Body::Tool tool;
  tool.name = "bash";
  tool.call_id = "call-" + model::uuid_v4();
  tool.is_running = true;
  tool.arguments = tavrin_platform::Json{{"command", command}};
  model::CommandRun run;
  run.session_id = std::move(session_id);
  run.command = command;
  run.state = "running";
  tool.run = run;
  return model::Message::create(chat_id, model::Author::bot(bot_id), model::Body{tool});
}

// Starts `command` on a terminal of the Runner `runner` as a bash call of
// the bot, and stores its card on every App of `apps`.
inline LiveCard start_card(const std::shared_ptr<app::App>& runner, const std::vector<app::App*>& apps,
                           const std::string& chat_id, const std::string& bot_id, const std::string& command) {
  auto spawn = [](std::string command) -> tavrin_platform::Task<std::shared_ptr<BashSession>> {
    auto r = co_await BashSession::spawn("/bin/bash", std::move(command), "/", {}, 30.0);
    co_return r.ok() ? r.value() : nullptr;
  };
  LiveCard live;
  live.session = run(spawn(command));
  EXPECT_TRUE(live.session);
  if (!live.session) return live;
  live.card = command_card(chat_id, bot_id, live.session->id(), command);
  const auto& call_id = std::get<model::Body::Tool>(live.card.body.value).call_id;
  tavrin::shell::sessions(*runner).begin(chat_id, bot_id, call_id, live.card.id);
  tavrin::shell::TurnSessions::create(runner, chat_id, bot_id, tavrin_test::runtime().executor())
      ->insert(call_id, live.session);
  for (auto* a : apps) a->upsert_message(live.card, false);
  return live;
}

}  // namespace tavrin_test
