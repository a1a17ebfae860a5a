// The card watchers on real pseudo-terminals, the bot's wake-up when a
// command it left running ends, and the clean-up of stale cards at start.
#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "shell_fixtures.hpp"

namespace tavrin_test {
namespace {

using namespace std::chrono_literals;
using shell::Clock;

shell::Timings quick_end() {
  shell::Timings t;
  t.keep_after_end = 0s;
  return t;
}

std::size_t count(const std::vector<events::Event>& evs, const std::string& name) {
  std::size_t n = 0;
  for (const auto& e : evs) n += e.name() == name;
  return n;
}

// The call returns while the command runs, as the turn engine reports it.
void call_returns(ShellFixture& f, const std::string& call, const std::string& card) {
  f.reg().call_ended(*f.app, f.chat.id, call, card, false, "", [](tavrin::model::Message& m) {
    std::get<tavrin::model::Body::Tool>(m.body.value).is_running = false;
  });
}

// A bot like `mine` that runs on another Device, with its direct chat.
model::Bot remote_bot(app::App& app, const model::Bot& mine) {
  auto other = mine;
  other.id.clear();
  other.name = "Remote";
  other.runner_id = "device-elsewhere";
  app.with_state([](app::State& s) {
    model::Device d;
    d.id = "device-elsewhere";
    d.name = "Mac";
    d.os = "macos";
    app::upsert_device(s.devices, d);
  });
  auto made = app.create_bot_with_dm(other);
  EXPECT_TRUE(made.ok()) << made.message();
  return made ? made->first : model::Bot{};
}

TEST(CardWatch, PasswordPromptTurnsWaitingWithoutNewOutput) {
  ShellFixture f;
  const std::string cmd = "read -s -p 'Password: ' pw; echo got-it";
  const auto id = f.post_card("c1", cmd);
  auto s = f.run_call("c1", cmd);
  const auto card = f.wait_state(id, "waiting");
  const auto at = Clock::now();
  EXPECT_GE(at - s->last_output(), 2s);
  EXPECT_EQ(ShellFixture::tool_of(card).summary, "Waiting for input");
  EXPECT_EQ(ShellFixture::tool_of(card).run->prompt, "Password:");
  EXPECT_EQ(ShellFixture::tool_of(card).run->output, "Password:");
  ASSERT_FALSE(run(s->write("secret\r")));
  const auto done = f.wait_state(id, "exited");
  EXPECT_EQ(ShellFixture::tool_of(done).summary, "$ " + cmd);
  EXPECT_NE(ShellFixture::tool_of(done).run->output.value_or("").find("got-it"), std::string::npos);
  EXPECT_FALSE(ShellFixture::tool_of(done).run->prompt);
}

TEST(CardWatch, IdleCommandIsStoppedAndTypingResetsTheCount) {
  shell::Limits limits;
  limits.idle = 2s;
  ShellFixture f(limits, quick_end());
  const auto id = f.post_card("c1", "cat");
  auto s = f.run_call("c1", "cat > /dev/null");
  // Typed input counts as activity: the stop comes no earlier than the
  // idle limit after it.
  const auto typed = Clock::now();
  ASSERT_FALSE(run(s->write("x")));
  const auto card = f.wait_state(id, "stopped");
  EXPECT_GE(Clock::now() - typed, 2s);
  EXPECT_EQ(s->end()->reason, "Stopped after 2 seconds without output");
  EXPECT_EQ(ShellFixture::tool_of(card).summary, "Stopped after 2 seconds without output");
  EXPECT_EQ(ShellFixture::tool_of(card).run->outcome, "Stopped after 2 seconds without output");
}

TEST(CardWatch, PrintingCommandIsRewrittenInRhythm) {
  ShellFixture f;
  const std::string cmd = "for i in $(seq 1 40); do echo line$i; sleep 0.05; done";
  const auto id = f.post_card("c1", cmd);
  auto s = f.run_call("c1", cmd);
  std::vector<tavrin::model::Message> seen;
  const auto done = f.wait_card(
      id, [](const tavrin::model::Message& m) { return ShellFixture::tool_of(m).run->state == "exited"; }, &seen);
  EXPECT_NE(ShellFixture::tool_of(done).run->output->find("line40"), std::string::npos);
  // Far fewer rewrites than lines: one at the start, then at most one per
  // settled pause or per two seconds, and the last.
  EXPECT_LT(seen.size(), 20u);
}

TEST(CardWatch, CommandThatEndsByItselfWakesItsBotOnce) {
  ShellFixture f({}, quick_end());
  const auto id = f.post_card("c1", "read x");
  auto s = f.run_call("c1", "read x");
  call_returns(f, "c1", id);
  f.drained();
  ASSERT_FALSE(run(s->write("\r")));
  f.wait_watchers(0);
  auto evs = f.drained();
  ASSERT_EQ(count(evs, "job.started"), 1u);
  // The turn of the woken bot runs (without a provider it only posts a
  // notice); wait for it to finish.
  if (count(evs, "job.finished") == 0) {
    auto task = [](app::EventReceiver* rx) -> tavrin_platform::Task<void> {
      for (;;) {
        auto r = co_await rx->recv();
        if (auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
            v && v->value.name() == "job.finished")
          co_return;
      }
    };
    run(task(&f.events));
  }
  EXPECT_FALSE(f.reg().contains(s->id()));
}

TEST(CardWatch, StoppedCommandWakesNobody) {
  ShellFixture f({}, quick_end());
  const auto id = f.post_card("c1", "sleep 100");
  auto s = f.run_call("c1", "sleep 100");
  call_returns(f, "c1", id);
  f.reg().stop_chat(f.chat.id);
  // The watcher writes the stopped card; until it has started, no count of
  // watchers says it is still to come.
  f.wait_state(id, "stopped");
  f.wait_watchers(0);
  EXPECT_EQ(count(f.drained(), "job.started"), 0u);
  EXPECT_EQ(f.run_of(id).state, "stopped");
  EXPECT_EQ(f.run_of(id).outcome, "Stopped");
}

TEST(CardWatch, NoWakeWhenTheEntryGoesWhileTheChatIsBusy) {
  ShellFixture f({}, quick_end());
  const auto id = f.post_card("c1", "read x");
  auto s = f.run_call("c1", "read x");
  call_returns(f, "c1", id);
  auto lock = f.app->chat_lock(f.chat.id);
  auto guard = run(lock.lock());
  ASSERT_FALSE(run(s->write("\r")));
  f.wait_state(id, "exited");
  f.reg().forget(s->id());
  guard.unlock();
  f.wait_watchers(0);
  EXPECT_EQ(count(f.drained(), "job.started"), 0u);
}

TEST(CardWatch, RestartClosesOnlyThisDevicesStaleCards) {
  TempDir dir;
  write_machine(dir.path());
  std::string asking, finished, finished_open, elsewhere, foreign_chat;
  {
    auto app = load_app(dir.path());
    auto mine = new_bot(*app, "Ada");
    const auto remote = remote_bot(*app, mine);
    ASSERT_FALSE(remote.id.empty());
    // As a turn posts it: the call running, the message streaming.
    auto card = [&](const std::string& bot_id, const std::string& state, bool call_open = true) {
      auto chats = app->with_state([](app::State& s) { return s.chats; });
      std::string chat_id;
      for (const auto& c : chats)
        if (c.bot_ids == std::vector<std::string>{bot_id}) chat_id = c.id;
      model::Body::Tool tool;
      tool.name = "bash";
      tool.summary = "Running bash…";
      model::CommandRun r;
      r.command = "make";
      r.state = state;
      tool.run = r;
      tool.is_running = call_open;
      auto m = model::Message::create(chat_id, model::Author::bot(bot_id), model::Body{tool});
      if (call_open) m.state = model::MessageState::streaming();
      m.created_at -= 60;
      app->upsert_message(m, false);
      return m.id;
    };
    asking = card(mine.id, "asking");
    finished = card(mine.id, "exited", false);
    // The command ended, but the process went before the call was closed.
    finished_open = card(mine.id, "exited");
    elsewhere = card(remote.id, "running");
  }
  ShellFixture f;
  f.app.reset();
  f.app = load_app(dir.path());
  f.events = f.app->subscribe();
  auto bots = f.app->with_state([](app::State& s) { return s.bots; });
  f.bot = bots.front();
  for (const auto& c : f.app->with_state([](app::State& s) { return s.chats; }))
    if (c.bot_ids == std::vector<std::string>{f.bot.id}) f.chat = c;
  // Cards a turn of this process posts meanwhile, with and without their
  // entry yet, stay live.
  const auto fresh = f.post_card("c1", "sleep 1");
  auto early = model::Message::create(f.chat.id, model::Author::bot(f.bot.id), f.card(fresh).body);
  f.app->upsert_message(early, false);
  shell::close_stale_rows(*f.app);
  const auto stopped = f.card(asking);
  EXPECT_EQ(ShellFixture::tool_of(stopped).run->state, "stopped");
  EXPECT_EQ(ShellFixture::tool_of(stopped).run->outcome, "Stopped when Tavrin quit");
  EXPECT_EQ(ShellFixture::tool_of(stopped).summary, "Stopped when Tavrin quit");
  EXPECT_FALSE(ShellFixture::tool_of(stopped).is_running);
  EXPECT_EQ(stopped.state, model::MessageState::complete());
  EXPECT_EQ(f.run_of(finished).state, "exited");
  const auto ended = f.card(finished_open);
  EXPECT_EQ(ShellFixture::tool_of(ended).run->state, "exited");
  EXPECT_EQ(ShellFixture::tool_of(ended).summary, "Running bash…");
  EXPECT_FALSE(ShellFixture::tool_of(ended).is_running);
  EXPECT_EQ(ended.state, model::MessageState::complete());
  // What the app reads back after the restart says the same.
  const auto shown = f.app->message(f.chat.id, asking)->for_app();
  EXPECT_FALSE(ShellFixture::tool_of(shown).is_running);
  EXPECT_EQ(shown.state, model::MessageState::complete());
  EXPECT_EQ(f.run_of(fresh).state, "running");
  EXPECT_EQ(f.run_of(early.id).state, "running");
  bool found = false;
  for (const auto& c : f.app->with_state([](app::State& s) { return s.chats; })) {
    auto m = f.app->message(c.id, elsewhere);
    if (!m) continue;
    found = true;
    EXPECT_EQ(ShellFixture::tool_of(*m).run->state, "running");
    EXPECT_TRUE(ShellFixture::tool_of(*m).is_running);
  }
  EXPECT_TRUE(found);
  // The stopped card reaches the other Devices.
  bool shared = false;
  for (const auto& row : outbox_rows(dir.path())) shared = shared || row.kind == "chat";
  EXPECT_TRUE(shared);
}

TEST(CardWatch, RestartEndsTheRepliesAnEarlierProcessLeftOpen) {
  TempDir dir;
  write_machine(dir.path());
  struct Left {
    const char* name;
    bool other_device;
    model::Body body;
    model::MessageState state;
  };
  const auto tool = [](const char* name, bool running) {
    model::Body::Tool t;
    t.name = name;
    t.summary = "Reading notes.md…";
    t.is_running = running;
    return model::Body{t};
  };
  const std::vector<Left> left = {
      {"a reply cut off while streaming", false, model::Body::text("Half of the"), model::MessageState::streaming()},
      {"a reply still thinking", false, model::Body::text(""), model::MessageState::thinking()},
      {"a tool card still running", false, tool("read_file", true), model::MessageState::streaming()},
      {"a finished reply", false, model::Body::text("Done."), model::MessageState::complete()},
      {"a reply of a bot on another Device", true, model::Body::text("Typing on the Mac"),
       model::MessageState::streaming()},
  };
  std::vector<std::string> ids;
  std::string bash_card;
  {
    auto app = load_app(dir.path());
    auto mine = new_bot(*app, "Ada");
    const auto remote = remote_bot(*app, mine);
    ASSERT_FALSE(remote.id.empty());
    const auto dm_of = [&](const std::string& bot_id) {
      for (const auto& c : app->with_state([](app::State& s) { return s.chats; }))
        if (c.bot_ids == std::vector<std::string>{bot_id}) return c.id;
      return std::string();
    };
    for (const auto& l : left) {
      const std::string bot_id = l.other_device ? remote.id : mine.id;
      auto m = model::Message::create(dm_of(bot_id), model::Author::bot(bot_id), l.body);
      m.state = l.state;
      m.created_at -= 60;
      app->upsert_message(m, false);
      ids.push_back(m.id);
    }
    // A command card of the same process, closed in the same pass.
    model::Body::Tool t;
    t.name = "bash";
    t.is_running = true;
    model::CommandRun r;
    r.command = "make";
    r.state = "running";
    t.run = r;
    auto card = model::Message::create(dm_of(mine.id), model::Author::bot(mine.id), model::Body{t});
    card.state = model::MessageState::streaming();
    card.created_at -= 60;
    app->upsert_message(card, false);
    bash_card = card.id;
  }
  ShellFixture f;
  f.app.reset();
  f.app = load_app(dir.path());
  const auto before = outbox_rows(dir.path()).size();
  std::string chat_of_mine;
  for (const auto& c : f.app->with_state([](app::State& s) { return s.chats; }))
    if (f.app->message(c.id, bash_card)) chat_of_mine = c.id;
  // A reply a turn of this process streams meanwhile stays as it is.
  auto fresh = model::Message::create(chat_of_mine, model::Author::bot(f.app->with_state([](app::State& s) {
                                        return s.bots.front().id;
                                      })),
                                      model::Body::text("Now"));
  fresh.state = model::MessageState::streaming();
  f.app->upsert_message(fresh, false);
  shell::close_stale_rows(*f.app);

  const auto find = [&](const std::string& id) -> std::optional<model::Message> {
    for (const auto& c : f.app->with_state([](app::State& s) { return s.chats; }))
      if (auto m = f.app->message(c.id, id)) return m;
    return std::nullopt;
  };
  // Ended as a stop by the user ends it: the text kept, a reply with none
  // gone, a running tool card stopped; the rest as it was.
  const auto cut = find(ids[0]);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->state, model::MessageState::complete());
  EXPECT_EQ(cut->body, model::Body::text("Half of the"));
  EXPECT_FALSE(find(ids[1])) << left[1].name;
  const auto card = find(ids[2]);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->state, model::MessageState::complete());
  EXPECT_FALSE(ShellFixture::tool_of(*card).is_running);
  EXPECT_EQ(ShellFixture::tool_of(*card).summary, "Stopped");
  EXPECT_EQ(find(ids[3])->state, model::MessageState::complete());
  EXPECT_EQ(find(ids[4])->state, model::MessageState::streaming()) << left[4].name;
  EXPECT_EQ(find(fresh.id)->state, model::MessageState::streaming());
  EXPECT_EQ(ShellFixture::tool_of(*find(bash_card)).run->state, "stopped");
  // The other Devices hear of each end.
  EXPECT_GE(outbox_rows(dir.path()).size(), before + 4);
}

}  // namespace
}  // namespace tavrin_test
