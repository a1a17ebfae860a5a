/*
 * Forwards the bash tools' session calls to the App's registry, filling in the chat, bot and
 * executor given at creation. It keeps no sessions of its own, so a lookup sees what the registry
 * holds at that moment.
 */
#include "cli/shell/turn_sessions.hpp"

#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"

namespace tavrin::shell {

std::shared_ptr<TurnSessions> TurnSessions::create(std::shared_ptr<app::App> app, std::string chat_id,
                                                   std::string bot_id, tavrin_platform::Executor ex) {
  return std::make_shared<TurnSessions>(Token{}, std::move(app), std::move(chat_id), std::move(bot_id),
                                        std::move(ex));
}

TurnSessions::TurnSessions(Token, std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
                           tavrin_platform::Executor ex)
    : app_(std::move(app)), chat_id_(std::move(chat_id)), bot_id_(std::move(bot_id)), ex_(std::move(ex)) {}

void TurnSessions::insert(const std::string& call_id,
                          std::shared_ptr<tavrin_agent::tools::bash_session::BashSession> session) {
  shell::sessions(*app_).insert(app_, ex_, chat_id_, bot_id_, call_id, std::move(session));
}

std::shared_ptr<tavrin_agent::tools::bash_session::BashSession> TurnSessions::get(const std::string& session_id) {
  return shell::sessions(*app_).find(chat_id_, bot_id_, session_id);
}

void TurnSessions::remove(const std::string& session_id) {
  auto& registry = shell::sessions(*app_);
  // The card is synced before the entry goes: the sync finds the session by its id in the
  // registry, so after forget the card could no longer take on its last state.
  registry.sync_row(*app_, session_id);
  registry.forget(session_id);
}

}  // namespace tavrin::shell
