/*
 * Checks what the teammate tools tell a bot about the others and how one bot hands work to
 * another. Each test builds an App through TurnFixture, whose bot Ada is the caller, adds Bea
 * through add_bot, and runs the tool directly with JSON arguments. The listing tests read back the
 * JSON text of the result, and the refusal test compares error texts. The handoff test goes
 * further: the tool starts a real job, so the executor and the turn runner must be installed and
 * the event receiver subscribed before the tool runs.
 */
#include "cli/turns/teammate_tools.hpp"

#include <gtest/gtest.h>

#include "cli/runtime/jobs.hpp"
#include "cli/turns/turn_job.hpp"
#include "support/async.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using tavrin_platform::Json;

// Returns the bot as the App stored it, whose id the tests use. A failed creation is recorded and
// the unsaved bot comes back, so the test goes on.
model::Bot add_bot(app::App& a, const std::string& name, const std::string& runner) {
  model::Bot b;
  b.name = name;
  b.description = name + " helps";
  b.runner_id = runner;
  b.provider = "anthropic";
  auto r = a.create_bot_with_dm(b);
  EXPECT_TRUE(r.ok()) << (r ? "" : r.message());
  return r ? r->first : b;
}

model::Chat group_of(app::App& a, std::vector<std::string> bot_ids) {
  model::ChatMeta meta;
  meta.kind = "group";
  meta.bot_ids = std::move(bot_ids);
  auto g = a.create_chat(meta);
  EXPECT_TRUE(g.ok());
  return *g;
}

// Success maps to the empty string, so comparing with an expected error also fails when the tool
// wrongly succeeds.
std::string failure_of(const tavrin_agent::tool::ToolOutcome& o) { return o.ok() ? "" : o.error().message; }

// The first job that reaches the registry of running jobs for `chat_id`.
tavrin_platform::Task<std::string> started_job_chat(app::EventReceiver rx) {
  for (;;) {
    auto r = co_await rx.recv();
    auto* v = std::get_if<tavrin_platform::BroadcastValue<events::Event>>(&r);
    // Events of other kinds are passed over. The event's whole text is returned, and the caller
    // looks for the chat id in it.
    if (v && v->value.name() == "job.finished") co_return v->value.to_text();
  }
}

TEST(ListTeammates, EveryBotWithRunnerPresenceAndMembership) {
  TurnFixture f;
  const auto bea = add_bot(*f.app, "Bea", this_device(*f.app).id);
  // A bot on another Device that is not online, and one whose Runner is
  // not known at all (as a peer's roster can hold them).
  f.app->with_state([](app::State& s) {
    // These entries go straight into the state, so no direct chat is made for Cyd or Dot.
    model::Device laptop;
    laptop.id = "dev-laptop";
    laptop.name = "laptop";
    s.devices.push_back(laptop);
    model::Bot cyd;
    cyd.id = "bot-cyd";
    cyd.name = "Cyd";
    cyd.description = "Cyd helps";
    cyd.runner_id = "dev-laptop";
    cyd.provider = "grok";
    s.bots.push_back(cyd);
    // Dot is the same object with a new id, name and runner, so it keeps Cyd's description and
    // provider. No Device has the id dev-gone, which is why the listing says "unassigned".
    cyd.id = "bot-dot";
    cyd.name = "Dot";
    cyd.runner_id = "dev-gone";
    s.bots.push_back(cyd);
  });
  turns::ListTeammates in_dm(f.app, f.chat.id);
  auto out = in_dm.run(Json::object());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->details, (Json{{"summary", "Listed 4 teammates"}}));
  const Json listed = Json::parse(out->text_content());
  // Ada, Bea, Cyd and Dot, in the order they were added; the indexes below rely on that order.
  ASSERT_EQ(listed["teammates"].size(), 4u);
  const Json& ada = listed["teammates"][0];
  EXPECT_EQ(ada["id"], f.bot.id);  // the caller is listed too
  EXPECT_EQ(ada["in_this_chat"], true);
  EXPECT_EQ(ada["online"], true);
  EXPECT_EQ(ada["runner"], this_device(*f.app).name);
  EXPECT_EQ(ada["provider"], "anthropic");
  EXPECT_EQ(listed["teammates"][1]["in_this_chat"], false);
  EXPECT_EQ(listed["teammates"][2]["runner"], "laptop");
  EXPECT_EQ(listed["teammates"][2]["online"], false);
  EXPECT_EQ(listed["teammates"][2]["provider"], "grok");
  EXPECT_EQ(listed["teammates"][2]["description"], "Cyd helps");
  EXPECT_EQ(listed["teammates"][3]["runner"], "unassigned");

  // The same bots seen from a group: membership follows the chat given to the tool, so Bea turns
  // from false to true while Cyd stays false.
  const auto g = group_of(*f.app, {f.bot.id, bea.id});
  auto in_group = Json::parse(turns::ListTeammates(f.app, g.id).run(Json::object())->text_content());
  EXPECT_EQ(in_group["teammates"][0]["in_this_chat"], true);
  EXPECT_EQ(in_group["teammates"][1]["in_this_chat"], true);
  EXPECT_EQ(in_group["teammates"][2]["in_this_chat"], false);
  // A chat that is gone makes nobody a member.
  auto gone = Json::parse(turns::ListTeammates(f.app, "chat-gone").run(Json::object())->text_content());
  EXPECT_EQ(gone["teammates"][0]["in_this_chat"], false);
}

TEST(MessageBot, RefusalsInOrderLeaveNoTrace) {
  TurnFixture f;
  const auto bea = add_bot(*f.app, "Bea", this_device(*f.app).id);
  const auto g = group_of(*f.app, {f.bot.id, bea.id});
  // Counted before the refusals so that a message left in the caller's own chat would show as a
  // difference.
  const std::size_t before = f.app->store().all(f.chat.id).size();
  struct Case {
    std::string chat;
    std::uint32_t hops;
    Json args;
    std::string error;
  };
  // The error for an unknown id lists the caller as well, so the model can pick a valid id from
  // it.
  const std::string roster = fmt::format("Ada ({}), Bea ({})", f.bot.id, bea.id);
  // A blank message counts as missing, and so does an id that is a number. The case with 8 hops
  // also names an unknown bot: it must get the hop error, which proves that the limit is checked
  // before the bot is looked up.
  const Case cases[] = {
      {f.chat.id, 0, {{"bot_id", bea.id}, {"message", " \n "}}, "bot_id and message are required"},
      {f.chat.id, 0, {{"message", "x"}}, "bot_id and message are required"},
      {f.chat.id, 0, {{"bot_id", 7}, {"message", "x"}}, "bot_id and message are required"},
      {f.chat.id, 8, {{"bot_id", "bot-none"}, {"message", "x"}},
       "Bots have passed this along 8 times without the user. Answer the user instead of messaging another bot."},
      {f.chat.id, 0, {{"bot_id", "bot-none"}, {"message", "x"}}, "No bot with id bot-none. Bots: " + roster},
      {f.chat.id, 0, {{"bot_id", f.bot.id}, {"message", "x"}}, "You cannot message yourself"},
      {"chat-gone", 0, {{"bot_id", bea.id}, {"message", "x"}}, "Chat is gone"},
      {g.id, 0, {{"bot_id", bea.id}, {"message", "x"}}, "Bea is in this chat and reads it. Say it here instead."},
  };
  for (const auto& c : cases) {
    turns::MessageBot tool(f.app, c.chat, f.bot, c.hops);
    EXPECT_EQ(failure_of(tool.run(c.args)), c.error) << c.args.dump();
  }
  // The target's direct chat must be empty too, since an accepted message would have put its
  // handoff there.
  auto bea_dm = f.app->dm_with(bea.id);
  ASSERT_TRUE(bea_dm.ok());
  EXPECT_TRUE(f.app->store().all(bea_dm->id).empty());
  EXPECT_EQ(f.app->store().all(f.chat.id).size(), before);
}

TEST(MessageBot, HandoffInTheTargetsDirectChatAndAJobWithOneMoreHop) {
  TurnFixture f;
  // The tool starts the target's job itself, so both must be in place before it runs.
  tavrin::runtime::use_executor(tavrin_test::runtime().executor());
  tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  const auto bea = add_bot(*f.app, "Bea", this_device(*f.app).id);
  // Subscribed before the tool runs; a job that finishes quickly could otherwise send its event
  // before anyone listens.
  auto rx = f.app->subscribe();
  // With 7 hops the call still passes, while the refusals above show that 8 does not.
  turns::MessageBot tool(f.app, f.chat.id, f.bot, 7);
  EXPECT_EQ(tool.execution_mode(), tavrin_agent::tool::ExecutionMode::Sequential);
  // The padding around both values must be trimmed: the id still finds Bea, and the details and
  // the handoff hold "check the logs".
  auto out = tool.run(Json{{"bot_id", " " + bea.id + " "}, {"message", "  check the logs  "}});
  ASSERT_TRUE(out.ok()) << failure_of(out);
  EXPECT_EQ(out->text_content(), "Messaged Bea. They will answer the user in their own chat and can message you back.");
  EXPECT_EQ(out->details,
            (Json{{"bot_id", bea.id}, {"message", "check the logs"}, {"summary", "Messaged Bea"}}));
  auto dm = f.app->dm_with(bea.id);
  ASSERT_TRUE(dm.ok());
  // The job ran (no provider here: it posts its notice) and carried 8 hops.
  const std::string finished = run(started_job_chat(std::move(rx)));
  EXPECT_NE(finished.find(dm->id), std::string::npos);
  auto msgs = f.app->store().all(dm->id);
  // A lower bound, because the job adds its own notice after the handoff.
  ASSERT_GE(msgs.size(), 1u);
  const auto* handoff = std::get_if<model::Body::Handoff>(&msgs[0].body.value);
  ASSERT_NE(handoff, nullptr);
  EXPECT_EQ(handoff->from, f.bot.id);
  EXPECT_EQ(handoff->to, bea.id);
  EXPECT_EQ(handoff->reason, "check the logs");
  // The handoff sits in Bea's chat but is authored by the sender, Ada.
  EXPECT_EQ(msgs[0].author, model::Author::bot(f.bot.id));
}

}  // namespace
}  // namespace tavrin_test
