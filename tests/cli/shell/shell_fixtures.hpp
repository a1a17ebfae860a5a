// Helpers of the command-card tests: an App on a temporary home with one
// bot on this Device and its chat, real bash sessions on pseudo-terminals,
// cards posted the way the turn engine posts them, and waits for the card
// events and for the watchers to finish.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../app/app_fixtures.hpp"
#include "agent/tools/bash_session.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/shell/card_watch.hpp"
#include "cli/shell/turn_sessions.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace tavrin_test {

namespace shell = tavrin::shell;
using tavrin_agent::tools::bash_session::BashSession;
using tavrin_agent::tools::bash_session::WaitOutcome;

inline std::shared_ptr<BashSession> start_session(const std::string& command) {
  auto s = run(BashSession::spawn("/bin/bash", command, std::filesystem::temp_directory_path(), {}, std::nullopt));
  if (!s) throw std::runtime_error(s.error());
  return *s;
}

inline void wait_end(const std::shared_ptr<BashSession>& s) {
  auto outcome = run(s->wait(0, s->started(), std::chrono::hours(1), true, std::nullopt, {}, {}));
  ASSERT_EQ(outcome, WaitOutcome::Ended);
}

// Whether any process of the group (or a zombie of it) is still there.
inline bool group_alive(std::uint32_t pgid) { return pgid != 0 && ::kill(-static_cast<pid_t>(pgid), 0) == 0; }

struct ShellFixture {
  TempDir dir;
  std::shared_ptr<app::App> app;
  model::Bot bot;
  model::Chat chat;
  app::EventReceiver events;

  explicit ShellFixture(shell::Limits limits = {}, shell::Timings timings = {})
      : app([&] {
          write_machine(dir.path());
          app::LoadOptions o;
          o.installers = tavrin::serve::subsystems({.session_limits = limits, .session_timings = timings});
          return load_app(dir.path(), o);
        }()),
        events(app->subscribe()) {
    bot = new_bot(*app, "Ada");
    for (const auto& c : app->with_state([](app::State& s) { return s.chats; })) {
      if (c.bot_ids == std::vector<std::string>{bot.id}) chat = c;
    }
    tavrin::runtime::use_executor(runtime().executor());
    tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  }

  ~ShellFixture() {
    // Every command stopped and every watcher done before the App goes.
    tavrin::shell::sessions(*app).shutdown(*app);
    wait_watchers(0);
  }

  shell::Sessions& reg() { return tavrin::shell::sessions(*app); }

  // A bash card as the turn engine posts it, with its entry.
  std::string post_card(const std::string& call_id, const std::string& command, const std::string& chat_id = {},
                        const std::string& bot_id = {}) {
    const auto c = chat_id.empty() ? chat.id : chat_id;
    const auto b = bot_id.empty() ? bot.id : bot_id;
    model::Body::Tool tool;
    tool.name = "bash";
    tool.summary = "Running bash…";
    tool.is_running = true;
    tool.call_id = call_id;
    model::CommandRun run;
    run.command = command;
    run.state = "running";
    tool.run = run;
    auto card = model::Message::create(c, model::Author::bot(b), model::Body{std::move(tool)});
    card.state = model::MessageState::streaming();
    reg().begin(c, b, call_id, card.id);
    app->upsert_message(card, false);
    return card.id;
  }

  std::shared_ptr<shell::TurnSessions> turn() {
    return shell::TurnSessions::create(app, chat.id, bot.id, runtime().executor());
  }

  // Starts `command` for the call and registers it with the turn's view.
  std::shared_ptr<BashSession> run_call(const std::string& call_id, const std::string& command) {
    auto s = start_session(command);
    turn()->insert(call_id, s);
    return s;
  }

  model::Message card(const std::string& id) {
    auto m = app->message(chat.id, id);
    EXPECT_TRUE(m.has_value());
    return m.value_or(model::Message{});
  }
  static const model::Body::Tool& tool_of(const model::Message& m) { return std::get<model::Body::Tool>(m.body.value); }
  model::CommandRun run_of(const std::string& id) {
    auto m = card(id);
    const auto* tool = std::get_if<model::Body::Tool>(&m.body.value);
    return tool && tool->run ? *tool->run : model::CommandRun{};
  }

  // Waits for a "message.updated" of the card that satisfies `pred`; the
  // updates seen on the way are appended to `seen` when given.
  model::Message wait_card(const std::string& id, const std::function<bool(const model::Message&)>& pred,
                           std::vector<model::Message>* seen = nullptr) {
    auto task = [](app::EventReceiver* rx, std::string id, std::function<bool(const model::Message&)> pred,
                   std::vector<model::Message>* seen) -> tavrin_platform::Task<model::Message> {
      for (;;) {
        auto r = co_await rx->recv();
        auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
        if (!v) {
          if (std::holds_alternative<tavrin_platform::BroadcastClosed>(r)) throw std::runtime_error("closed");
          continue;
        }
        const auto* up = std::get_if<events::MessageUpdated>(&v->value.value);
        if (!up || up->message.id != id) continue;
        if (seen) seen->push_back(up->message);
        if (pred(up->message)) co_return up->message;
      }
    };
    return run(task(&events, id, pred, seen));
  }
  model::Message wait_state(const std::string& id, const std::string& state) {
    return wait_card(id, [&](const model::Message& m) {
      const auto& t = tool_of(m);
      return t.run && t.run->state == state;
    });
  }

  void wait_watchers(std::size_t n) {
    auto task = [](shell::Sessions* r, std::size_t n) -> tavrin_platform::Task<void> {
      auto rx = r->watcher_changes();
      while (r->watchers() != n) {
        if (!co_await rx.changed()) co_return;
      }
    };
    run(task(&reg(), n));
  }

  // Every event queued so far, by name.
  std::vector<events::Event> drained() { return drain(events); }
};

}  // namespace tavrin_test
