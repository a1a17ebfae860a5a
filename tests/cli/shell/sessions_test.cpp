// The command-card registry against real bash on real pseudo-terminals and
// a real App: every card write goes through the store with its event.
#include <gtest/gtest.h>

#include "shell_fixtures.hpp"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;

TEST(CommandCards, FollowEachWayACommandEnds) {
  struct Case {
    std::string command;
    std::optional<std::string> stop;
    std::string state;
    std::string summary;
    std::string outcome;
    std::string output;
  };
  const std::string wide = "echo " + std::string(70, 'w');
  const Case cases[] = {
      {"printf 'one\\ntwo\\n'", std::nullopt, "exited", "$ printf 'one\\ntwo\\n'", "Command exited with code 0",
       "one\ntwo"},
      {wide + "\r\necho second", std::nullopt, "exited", "$ " + wide.substr(0, 60), "Command exited with code 0",
       std::string(70, 'w') + "\nsecond"},
      {"echo bad; exit 3", std::nullopt, "failed", "Command exited with code 3", "Command exited with code 3", "bad"},
      {"kill -9 $$", std::nullopt, "exited", "Command terminated by signal 9", "Command terminated by signal 9", ""},
      {"echo started; sleep 100", "Stopped", "stopped", "Stopped", "Stopped", "started"},
  };
  for (const auto& c : cases) {
    auto s = start_session(c.command);
    if (c.stop) {
      // Only stopped once its first line is out.
      // The count is taken before the look, so output landing in between
      // ends the wait instead of being waited for again.
      for (;;) {
        const auto seen = s->total();
        if (!s->last_lines(1).empty()) break;
        (void)run(s->wait(seen, s->started(), 0s, true, std::nullopt, {}, {}));
      }
      s->stop(*c.stop);
    }
    wait_end(s);
    tavrin::model::CommandRun run_;
    run_.prompt = "stale";
    std::string summary;
    shell::follow(run_, summary, *s);
    EXPECT_EQ(run_.state, c.state) << c.command;
    EXPECT_EQ(summary, c.summary) << c.command;
    EXPECT_EQ(run_.outcome.value_or(""), c.outcome) << c.command;
    EXPECT_EQ(run_.output.value_or(""), c.output) << c.command;
    EXPECT_FALSE(run_.prompt) << c.command;
    EXPECT_EQ(run_.session_id, s->id());
    EXPECT_EQ(run_.command, c.command);
  }
  // The last 20 lines, and the command cut to 8000 characters.
  auto s = start_session("seq 1 30 # " + std::string(9000, 'c'));
  wait_end(s);
  tavrin::model::CommandRun run_;
  std::string summary;
  shell::follow(run_, summary, *s);
  std::string expected;
  for (int i = 11; i <= 30; ++i) expected += (i > 11 ? "\n" : "") + std::to_string(i);
  EXPECT_EQ(run_.output, expected);
  EXPECT_EQ(run_.command.size(), 8000u);
}

TEST(CommandCards, AtMostEightLiveOlderEntryKeepsItsPlace) {
  ShellFixture f;
  // An entry made before the others gets its session last.
  const auto early = f.post_card("call-early", "sleep 100");
  auto done = f.run_call("call-done", "true");
  wait_end(done);
  std::vector<std::shared_ptr<BashSession>> live;
  for (int i = 0; i < 8; ++i) live.push_back(f.run_call("call-" + std::to_string(i), "sleep 100"));
  for (const auto& s : live) EXPECT_FALSE(s->end());  // the ended one does not count
  auto attached = f.run_call("call-early", "sleep 100");
  // The early entry sits first, so its own session is the oldest live one.
  ASSERT_TRUE(attached->end());
  EXPECT_EQ(attached->end()->reason, "Stopped to make room for a newer command (8 at most)");
  for (const auto& s : live) EXPECT_FALSE(s->end());
  auto ninth = f.run_call("call-9", "sleep 100");
  ASSERT_TRUE(live[0]->end());
  EXPECT_EQ(live[0]->end()->describe(), "Stopped to make room for a newer command (8 at most)");
  EXPECT_FALSE(ninth->end());
  EXPECT_EQ(f.reg().card(f.chat.id, "call-early"), early);
  const auto card = f.wait_state(early, "stopped");
  EXPECT_EQ(ShellFixture::tool_of(card).summary, "Stopped to make room for a newer command (8 at most)");
}

TEST(CommandCards, CallThatFailedBeforeItsSession) {
  ShellFixture f;
  const auto id = f.post_card("c1", "nosuchcommand");
  f.reg().call_ended(*f.app, f.chat.id, "c1", id, true, "  bash: cannot start  \nsecond line\n",
                     [](tavrin::model::Message& m) {
                       auto& t = std::get<tavrin::model::Body::Tool>(m.body.value);
                       t.summary = "bash failed";
                       t.is_running = false;
                       m.state = tavrin::model::MessageState::complete();
                     });
  const auto m = f.card(id);
  const auto& t = ShellFixture::tool_of(m);
  EXPECT_EQ(t.summary, "bash failed");
  EXPECT_FALSE(t.is_running);
  EXPECT_EQ(t.run->state, "failed");
  EXPECT_EQ(t.run->outcome, "bash: cannot start");
  EXPECT_EQ(t.run->output, "  bash: cannot start\nsecond line");
  EXPECT_FALSE(f.reg().card(f.chat.id, "c1"));
  // A call that returns fine without a session ends "exited".
  const auto ok = f.post_card("c2", "true");
  f.reg().call_ended(*f.app, f.chat.id, "c2", ok, false, "", {});
  EXPECT_EQ(f.run_of(ok).state, "exited");
  EXPECT_FALSE(f.run_of(ok).outcome);
  EXPECT_FALSE(f.run_of(ok).output);
}

TEST(CommandCards, AbandonedCallIsHandedOverOnce) {
  ShellFixture f;
  const auto id = f.post_card("c1", "sleep 100");
  auto s = f.run_call("c1", "sleep 100");
  f.reg().abandon_call(*f.app, f.chat.id, "c1", id);
  EXPECT_EQ(f.run_of(id).state, "running");
  EXPECT_EQ(f.reg().card(f.chat.id, "c1"), id);
  f.drained();
  f.reg().hand_over(*f.app, f.chat.id, f.bot.id);
  f.reg().hand_over(*f.app, f.chat.id, f.bot.id);
  EXPECT_TRUE(f.run_of(id).handed_over);
  std::size_t updates = 0;
  for (const auto& e : f.drained()) updates += e.name() == "message.updated";
  EXPECT_EQ(updates, 1u);
  // A call that never got a session is stopped and forgotten.
  const auto lone = f.post_card("c2", "true");
  f.reg().abandon_call(*f.app, f.chat.id, "c2", lone);
  EXPECT_EQ(f.run_of(lone).state, "stopped");
  EXPECT_EQ(f.run_of(lone).outcome, "Stopped");
  EXPECT_FALSE(f.reg().card(f.chat.id, "c2"));
}

TEST(CommandCards, BotWaitsHandsOverOnlyAWaitingCommand) {
  ShellFixture f;
  const auto asking = f.post_card("c1", "read -p 'Name: ' x");
  auto a = f.run_call("c1", "read -p 'Name: ' x");
  const auto busy = f.post_card("c2", "sleep 100");
  auto b = f.run_call("c2", "sleep 100");
  f.wait_state(asking, "waiting");
  f.reg().bot_waits(*f.app, f.chat.id, f.bot.id, b->id());
  f.reg().bot_waits(*f.app, f.chat.id, f.bot.id, a->id());
  EXPECT_TRUE(f.run_of(asking).handed_over);
  EXPECT_EQ(f.run_of(asking).prompt, "Name:");
  EXPECT_FALSE(f.run_of(busy).handed_over);
}

TEST(CommandCards, CloseOrphansByChatAndByBot) {
  ShellFixture f;
  auto other = new_bot(*f.app, "Bo");
  const auto mine = f.post_card("c1", "sleep 100");
  auto kept = f.run_call("c1", "sleep 100");
  // A bot that is not in this chat, and a chat that does not exist.
  auto stray = start_session("sleep 100");
  shell::TurnSessions::create(f.app, f.chat.id, other.id, runtime().executor())->insert("c2", stray);
  auto lost = start_session("sleep 100");
  shell::TurnSessions::create(f.app, "chat-gone", f.bot.id, runtime().executor())->insert("c3", lost);
  f.reg().begin(f.chat.id, other.id, "c4", "msg-none");
  f.reg().close_orphans(*f.app);
  EXPECT_FALSE(kept->end());
  ASSERT_TRUE(stray->end());
  EXPECT_EQ(stray->end()->reason, "Stopped: its chat or bot was deleted");
  ASSERT_TRUE(lost->end());
  EXPECT_EQ(lost->end()->reason, "Stopped: its chat or bot was deleted");
  EXPECT_FALSE(f.reg().contains(stray->id()));
  EXPECT_FALSE(f.reg().card(f.chat.id, "c4"));
  EXPECT_TRUE(f.reg().contains(kept->id()));
  EXPECT_EQ(f.reg().find(f.chat.id, f.bot.id, kept->id()), kept);
  EXPECT_EQ(f.reg().command(f.chat.id, f.bot.id, kept->id()), "sleep 100");
  EXPECT_FALSE(f.reg().find(f.chat.id, other.id, kept->id()));
  (void)mine;
  // Deleting the bot's chat stops its command.
  ASSERT_TRUE(f.app->delete_chat(f.chat.id).ok());
  ASSERT_TRUE(kept->end());
  EXPECT_EQ(kept->end()->reason, "Stopped: its chat or bot was deleted");
}

TEST(CommandCards, UpdateCardChangesOnlyARun) {
  ShellFixture f;
  const auto id = f.post_card("c1", "rm -rf build");
  f.reg().update_card(*f.app, f.chat.id, id, [](tavrin::model::CommandRun& r) { r.state = "checking"; });
  EXPECT_EQ(f.run_of(id).state, "checking");
  EXPECT_EQ(f.reg().card(f.chat.id, "c1"), id);
  auto text = bot_text(f.chat.id, f.bot.id, "hi");
  f.app->upsert_message(text, false);
  f.drained();
  f.reg().update_card(*f.app, f.chat.id, text.id, [](tavrin::model::CommandRun& r) { r.state = "asking"; });
  f.reg().update_card(*f.app, f.chat.id, "msg-missing", [](tavrin::model::CommandRun& r) { r.state = "asking"; });
  EXPECT_TRUE(f.drained().empty());
}

TEST(CommandCards, ShutdownStopsEveryCommandAndLeavesNoProcess) {
  ShellFixture f;
  const auto id = f.post_card("c1", "sleep 100");
  auto s = f.run_call("c1", "sleep 100");
  auto bare = f.run_call("c2", "sleep 100");
  auto groups = std::vector<std::uint32_t>{s->pgid(), bare->pgid()};
  f.reg().shutdown(*f.app);
  EXPECT_EQ(f.run_of(id).state, "stopped");
  EXPECT_EQ(f.run_of(id).outcome, "Stopped when Tavrin quit");
  f.wait_watchers(0);
  EXPECT_FALSE(f.reg().contains(s->id()));
  // A command whose shell was starting as the quit began is entered after
  // it: it is stopped as it is entered, not left running.
  auto late = f.run_call("c3", "sleep 100");
  ASSERT_TRUE(late->end());
  EXPECT_EQ(late->end()->reason, "Stopped when Tavrin quit");
  groups.push_back(late->pgid());
  EXPECT_TRUE(run(f.reg().join(std::chrono::seconds(60))));
  s.reset();
  bare.reset();
  late.reset();
  // The processes are killed and reaped (a zombie would still answer).
  for (auto g : groups) {
    while (group_alive(g)) run(tavrin_platform::sleep_for(10ms));
  }
}

}  // namespace
}  // namespace tavrin_test
