/*
 * Drives permission questions from being asked to being settled, and checks the decision the asker
 * gets, the stored message and the list of open questions. A test spawns an ask on the runtime,
 * waits until its message is shown, settles it from the test thread and then joins the asker. That
 * order matters: the message id needed for an answer comes from the shown message, and a join
 * before the question is settled would block. The endings covered are an answer, a dismissal,
 * expiry, cancellation and an asker that is dropped.
 */
#include "cli/plugins/mcp/questions.hpp"

#include <gtest/gtest.h>

#include "tests/cli/turns/turn_fixtures.hpp"
#include "question_fixtures.hpp"
#include "platform/runtime.hpp"

namespace tavrin_test {
namespace {

namespace mcp = tavrin::plugins::mcp;
using mcp::Decision;
using tavrin_platform::Json;

struct Questions : TurnFixture {
  ManualTimer timer;
  // Subscribed before any ask, so a question's message cannot slip past. `shown` reads on from the
  // last event taken, which is how two questions in one chat are told apart.
  app::EventReceiver events = app->subscribe();

  Questions() { timer.install(*app); }

  tavrin_platform::JoinHandle<Decision> ask(tavrin_platform::CancellationToken cancel = {},
                                            std::optional<model::AutoReviewRule> rule = std::nullopt) {
    // Runs on the runtime because the ask stays suspended until it is settled, and the test thread
    // has to be free to settle it.
    return tavrin_platform::spawn(runtime().executor(),
                                  mcp::ask_with_rule(app, chat.id, bot.id, "computer", "zulu", "bash", "$ ls",
                                                     Json{{"command", "ls"}}, std::string("Lists files."),
                                                     std::move(rule), cancel));
  }
  // The permission message once it is shown.
  model::Message shown() {
    return run(next_message(events, [](const model::Message& m) {
      auto* p = std::get_if<model::Body::Permission>(&m.body.value);
      return p && p->decision == "pending";
    }));
  }
  // Reads the message from the App again, as the copy returned by `shown` keeps saying "pending".
  // A missing message gives "(gone)", so the comparison fails with a readable value.
  std::string decision_on(const std::string& id) {
    auto m = app->message(chat.id, id);
    if (!m) return "(gone)";
    return std::get<model::Body::Permission>(m->body.value).decision;
  }
};

// Parsing is exact: a capital letter or a leading space is refused. The stored words "allowed" and
// "denied" are accepted, but "expired" and "dismissed" are not, although `word` produces them:
// they are outcomes, not answers a user can give.
TEST(Decision, ParseAndWords) {
  const struct {
    const char* text;
    std::optional<Decision> want;
  } cases[] = {{"allow", Decision::Allow}, {"once", Decision::Allow},   {"allowed", Decision::Allow},
               {"always", Decision::Always}, {"deny", Decision::Deny}, {"denied", Decision::Deny},
               {"Allow", std::nullopt},     {" allow", std::nullopt},  {"yes", std::nullopt},
               {"expired", std::nullopt},   {"dismissed", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : cases) {
    auto got = Decision::parse(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got && c.want) { EXPECT_EQ(Decision::Value(*got), Decision::Value(*c.want)) << c.text; }
  }
  EXPECT_EQ(Decision(Decision::Allow).word(), "allowed");
  EXPECT_EQ(Decision(Decision::Always).word(), "always");
  EXPECT_EQ(Decision(Decision::Deny).word(), "denied");
  EXPECT_EQ(Decision(Decision::Expired).word(), "expired");
  EXPECT_EQ(Decision(Decision::Dismissed).word(), "dismissed");
}

// Each question settles on its own. Answering the first removes its entry and leaves the second
// waiting, which is why a repeated answer returns false.
TEST(Questions, TwoInAChatThenAnswerAndDismissal) {
  Questions f;
  auto first = f.ask();
  const auto a = f.shown();
  auto second = f.ask();
  const auto b = f.shown();
  const auto& body = std::get<model::Body::Permission>(a.body.value);
  EXPECT_EQ(body.plugin_id, "computer");
  EXPECT_EQ(body.summary, "$ ls");
  EXPECT_EQ(body.reason, std::optional<std::string>("Lists files."));
  EXPECT_FALSE(body.rule);
  EXPECT_TRUE(std::holds_alternative<model::Author::Bot>(a.author.value));
  EXPECT_TRUE(a.id.starts_with("msg-"));
  EXPECT_EQ(open_questions(*f.app), 2u);

  EXPECT_TRUE(mcp::answer(*f.app, a.id, Decision::Allow));
  EXPECT_EQ(Decision::Value(run(first.join())), Decision::Allow);
  EXPECT_EQ(f.decision_on(a.id), "allowed");
  EXPECT_EQ(open_questions(*f.app), 1u);
  EXPECT_FALSE(mcp::answer(*f.app, a.id, Decision::Deny));  // a second answer changes nothing
  EXPECT_EQ(f.decision_on(a.id), "allowed");

  // Dismissal goes by chat: another chat's id leaves the open question alone.
  mcp::dismiss_questions(*f.app, "chat-other");
  EXPECT_EQ(open_questions(*f.app), 1u);
  mcp::dismiss_questions(*f.app, f.chat.id);
  EXPECT_EQ(Decision::Value(run(second.join())), Decision::Dismissed);
  EXPECT_EQ(f.decision_on(b.id), "dismissed");
  EXPECT_EQ(open_questions(*f.app), 0u);
}

TEST(Questions, ExpiresAfterTheWaitThenAnswersFindNothing) {
  Questions f;
  auto asked = f.ask();
  const auto m = f.shown();
  f.timer.fire();
  EXPECT_EQ(Decision::Value(run(asked.join())), Decision::Expired);
  // The timer notes the requested wait before it parks, so the value is there once the asker has
  // been joined.
  EXPECT_EQ(f.timer.shared->asked_seconds.load(), 600);
  EXPECT_EQ(f.decision_on(m.id), "expired");
  EXPECT_FALSE(mcp::answer(*f.app, m.id, Decision::Allow));
  EXPECT_EQ(open_questions(*f.app), 0u);
}

// A stopped turn counts as a refusal, not as a dismissal, and the message is settled too, so it
// does not stay pending.
TEST(Questions, StoppingTheTurnDenies) {
  Questions f;
  tavrin_platform::CancellationToken cancel;
  auto asked = f.ask(cancel);
  const auto m = f.shown();
  cancel.cancel();
  EXPECT_EQ(Decision::Value(run(asked.join())), Decision::Deny);
  EXPECT_EQ(f.decision_on(m.id), "denied");
  EXPECT_EQ(open_questions(*f.app), 0u);
}

// The queue has to be registered with its message before the ask starts, since the ask looks there
// before it posts anything. The test joins directly: `shown` would wait for a message that does
// not come.
TEST(Questions, AnUnreadUserMessageDismissesBeforeShowing) {
  Questions f;
  auto queue = tavrin_agent::agent::AgentMessageQueue::create(true);
  queue.push(tavrin_agent::types::UserMessage::text("wait, no"));
  f.app->register_steering_queue(f.chat.id, "job-1", queue);
  const auto before = f.messages().size();
  auto asked = f.ask();
  EXPECT_EQ(Decision::Value(run(asked.join())), Decision::Dismissed);
  EXPECT_EQ(f.messages().size(), before);  // never stored, so never pushed
  EXPECT_EQ(open_questions(*f.app), 0u);
  f.app->unregister_steering_queue(f.chat.id, "job-1");
}

// The asker gets Always in all three cases, but a rule is stored only if one was offered. A rule
// without text shows none in the message and is still stored as it is.
TEST(Questions, AlwaysAddsTheOfferedRule) {
  const struct {
    std::optional<model::AutoReviewRule> rule;
    std::optional<std::string> shown_rule;
  } cases[] = {
      {std::nullopt, std::nullopt},
      {model::AutoReviewRule{"r-1", "list files in ~/code", "allow", std::nullopt},
       std::string("list files in ~/code")},
      {model::AutoReviewRule{"r-2", "", "allow", std::string("computer/bash")}, std::nullopt},
  };
  for (const auto& c : cases) {
    Questions f;
    // Compared with the count at the start, so the test does not depend on the rules a new App
    // has.
    const auto rules_before = f.app->auto_review().rules.size();
    auto asked = f.ask({}, c.rule);
    const auto m = f.shown();
    EXPECT_EQ(std::get<model::Body::Permission>(m.body.value).rule, c.shown_rule);
    EXPECT_TRUE(mcp::answer(*f.app, m.id, Decision::Always));
    EXPECT_EQ(Decision::Value(run(asked.join())), Decision::Always);
    EXPECT_EQ(f.decision_on(m.id), "always");
    const auto rules = f.app->auto_review().rules;
    ASSERT_EQ(rules.size(), rules_before + (c.rule ? 1 : 0));
    if (c.rule) { EXPECT_EQ(rules.back(), *c.rule); }
  }
}

// Cancelling `outer` destroys the suspended ask, whose own token is not touched. The entry
// therefore has to go away with the coroutine itself and not through one of the usual endings.
TEST(Questions, ADroppedAskerLeavesNoEntry) {
  Questions f;
  tavrin_platform::CancellationToken outer;
  auto dropped = tavrin_platform::spawn(
      runtime().executor(),
      tavrin_platform::or_cancel(outer, mcp::ask_with_rule(f.app, f.chat.id, f.bot.id, "computer", "zulu", "bash",
                                                           "$ ls", Json::object(), std::nullopt, std::nullopt, {})));
  // Waits until the question is open; a cancel before that could drop the ask with no entry to
  // clean up.
  const auto m = f.shown();
  EXPECT_EQ(open_questions(*f.app), 1u);
  outer.cancel();
  EXPECT_FALSE(run(dropped.join()).has_value());
  EXPECT_EQ(open_questions(*f.app), 0u);
  EXPECT_FALSE(mcp::answer(*f.app, m.id, Decision::Allow));
}

// The fields are checked in the order message id, decision, chat id. The chat id is needed when no
// open question has that message id; the last request leaves it out and is still answered.
TEST(Questions, AnswerRequestBodies) {
  Questions f;
  const struct {
    Json body;
    std::string error;
  } cases[] = {{Json{{"decision", "allow"}}, "missing message_id"},
               {Json{{"message_id", "msg-x"}, {"decision", "Yes"}}, "decision is allow, always, or deny"},
               {Json{{"message_id", "msg-x"}, {"decision", "deny"}}, "missing chat_id"}};
  for (const auto& c : cases) {
    auto r = mcp::answer_request(*f.app, c.body);
    ASSERT_FALSE(r.ok()) << c.body.dump();
    EXPECT_EQ(r.message(), c.error);
  }
  // A well-formed answer to an unknown question is a success that says `answered` is false, not an
  // error.
  auto none = mcp::answer_request(*f.app, Json{{"message_id", "msg-x"}, {"decision", "deny"}, {"chat_id", "c"}});
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, (Json{{"answered", false}}));
  auto asked = f.ask();
  const auto m = f.shown();
  auto yes = mcp::answer_request(*f.app, Json{{"message_id", m.id}, {"decision", "once"}});
  ASSERT_TRUE(yes.ok());
  EXPECT_EQ(*yes, (Json{{"answered", true}}));
  EXPECT_EQ(Decision::Value(run(asked.join())), Decision::Allow);
}

}  // namespace
}  // namespace tavrin_test
