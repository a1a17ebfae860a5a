// The registry as one turn's bash tools see it: sessions they start are
// registered under the turn's chat and bot, and only those are found again.
#pragma once

#include <memory>
#include <string>

#include "agent/tools/bash_session.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::shell {

class TurnSessions : public tavrin_agent::tools::bash_session::BashSessions {
  struct Token {};

 public:
  // `ex` runs the watchers of the sessions this turn starts.
  static std::shared_ptr<TurnSessions> create(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
                                              tavrin_platform::Executor ex);
  TurnSessions(Token, std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
               tavrin_platform::Executor ex);

  void insert(const std::string& call_id,
              std::shared_ptr<tavrin_agent::tools::bash_session::BashSession> session) override;
  std::shared_ptr<tavrin_agent::tools::bash_session::BashSession> get(const std::string& session_id) override;
  void remove(const std::string& session_id) override;

  const std::string& chat_id() const { return chat_id_; }
  const std::string& bot_id() const { return bot_id_; }

 private:
  std::shared_ptr<app::App> app_;
  std::string chat_id_;
  std::string bot_id_;
  tavrin_platform::Executor ex_;
};

}  // namespace tavrin::shell
