/*
 * These tests run the agent loop against a provider that plays scripted replies, and check the
 * returned messages, the order of events and the requests the provider saw. A Harness holds the
 * provider, a recording sink, the config and the context; a test adjusts config and context first,
 * then calls run. Behaviour is injected through TestHooks and small FnTool lambdas, and
 * cancellation is triggered from inside a tool or sink callback so that it hits a known point. The
 * later tests replace the sink, to check that events do not overlap and that long streams share
 * their text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "agent/agent.hpp"
#include "loop_fixtures.hpp"
#include "support/async.hpp"

namespace {

using namespace tavrin_agent_test;
using namespace tavrin_agent::agent_loop;
using types::AgentEvent;
using types::AgentMessage;
using types::StopReason;
using Names = std::vector<std::string>;

// Starts from one user message, "hi", so a request with one message shows that nothing else was
// added. The sink has its default initializer, which runs before the constructor body, so
// config.sink is already set to a real object there.
struct Harness {
  explicit Harness(std::vector<Script> scripts) : provider(std::make_shared<ScriptedProvider>(std::move(scripts))) {
    config.provider = provider;
    config.sink = sink;
    ctx.system_prompt = "sys";
    ctx.messages.push_back(types::UserMessage::text("hi"));
  }
  // Without an argument the run gets a fresh token that nobody cancels. Tests that cancel keep
  // their own copy of the token and pass it in.
  Result<std::vector<AgentMessage>, LoopError> run(CancellationToken token = {}) {
    auto [tx, rx] = tavrin_platform::channel<AgentEvent>(1);
    rx.close();  // events travel only through the sink, as in the daemon
    return tavrin_test::run(run_agent_loop_continue(ctx, config, tx, std::move(token)));
  }
  std::shared_ptr<ScriptedProvider> provider;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  AgentLoopConfig config;
  AgentContext ctx;
};

// Hooks with every default except what a test sets.
struct TestHooks : DefaultHooks {
  // A function left empty makes its override answer with no messages, no decision or false, so a
  // test sets just the hook it is about.
  std::function<std::vector<AgentMessage>()> steering;
  std::function<std::vector<AgentMessage>()> follow_up;
  std::function<std::optional<BeforeToolCallResult>(const BeforeToolCallContext&)> before;
  std::function<std::optional<AfterToolCallResult>(const AfterToolCallContext&)> after;
  std::function<bool(const TurnContext&)> stop;
  std::function<std::optional<NextTurn>(const TurnContext&)> next;
  // The counters rise on each call of their hook, even when the matching function is empty, so a
  // test can count calls without supplying behaviour.
  std::atomic<int> after_calls{0};
  std::atomic<int> prepare_calls{0};

  Task<std::vector<AgentMessage>> steering_messages() override {
    co_return steering ? steering() : std::vector<AgentMessage>{};
  }
  Task<std::vector<AgentMessage>> follow_up_messages() override {
    co_return follow_up ? follow_up() : std::vector<AgentMessage>{};
  }
  Task<std::optional<BeforeToolCallResult>> before_tool_call(const BeforeToolCallContext& c) override {
    co_return before ? before(c) : std::nullopt;
  }
  Task<std::optional<AfterToolCallResult>> after_tool_call(const AfterToolCallContext& c) override {
    ++after_calls;
    co_return after ? after(c) : std::nullopt;
  }
  Task<bool> should_stop_after_turn(const TurnContext& c) override { co_return stop ? stop(c) : false; }
  Task<std::optional<NextTurn>> prepare_next_turn(const TurnContext& c) override {
    ++prepare_calls;
    co_return next ? next(c) : std::nullopt;
  }
};

// Returns a reference into the given message, so the message has to outlive its use.
const types::ToolResultMessage& tool_result(const AgentMessage& m) { return m.get<types::ToolResultMessage>(); }
// Reads the first content block and assumes that it is text. An empty content list makes at(0)
// throw, which fails the test instead of reading past the end.
std::string result_text(const AgentMessage& m) {
  return std::string(*tool_result(m).content.at(0).as_text());
}

TEST(AgentLoop, SimpleReplyGoldenSequence) {
  Harness h({text_reply("Hello")});
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  const auto& reply = (*r)[0].get<types::AssistantMessage>();
  EXPECT_EQ(reply.text(), "Hello");
  EXPECT_EQ(reply.provider, "scripted");
  EXPECT_EQ(h.sink->names(), (Names{"AgentStart", "TurnStart", "MessageStart:assistant", "MessageUpdate",
                                    "MessageUpdate", "MessageUpdate", "MessageEnd:assistant", "TurnEnd",
                                    "AgentEnd"}));
  auto events = h.sink->events();
  // The closing event must carry the same messages that the caller gets back.
  EXPECT_EQ(events.back().get<AgentEvent::AgentEnd>().messages, *r);
  // Index 4 is the second update: AgentStart, TurnStart and MessageStart take 0 to 2, and the
  // update for the start of the text takes 3.
  EXPECT_EQ(events[4].get<AgentEvent::MessageUpdate>().event, AssistantEvent(E::TextDelta{0, "Hello"}));
  auto reqs = h.provider->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].system_prompt, "sys");
  EXPECT_EQ(reqs[0].messages.size(), 1u);
  EXPECT_FALSE(reqs[0].max_tokens);
}

TEST(AgentLoop, StartErrorsAndCustomLastEntry) {
  // No script is needed, since the start check fails before the provider is asked.
  Harness empty({});
  empty.ctx.messages.clear();
  EXPECT_EQ(empty.run().error(), LoopError::NoMessages);
  EXPECT_EQ(to_string(LoopError::NoMessages), "Cannot continue: no messages in context");
  Harness last({});
  last.ctx.messages.push_back(types::AssistantMessage::empty("p", "m"));
  EXPECT_EQ(last.run().error(), LoopError::LastIsAssistant);
  EXPECT_EQ(to_string(LoopError::LastIsAssistant), "Cannot continue from message role: assistant");
  // A refused start emits nothing, not even AgentStart, so a listener never sees a run that has no
  // end.
  EXPECT_TRUE(empty.sink->events().empty());
  EXPECT_TRUE(last.sink->events().empty());
  Harness custom({text_reply("ok")});
  // A custom entry in last place does not count as an assistant message, so the loop may continue
  // from it.
  custom.ctx.messages.push_back(types::CustomMessage{"note", Json::object(), 1});
  ASSERT_TRUE(custom.run().ok());
  EXPECT_EQ(custom.provider->requests()[0].messages.size(), 1u);  // the custom entry is not sent
}

TEST(AgentLoop, TwoToolCallsThenAnswer) {
  Harness h({tool_reply({{"c1", "echo", R"({"a":1})"}, {"c2", "echo", R"({"b":2})"}}), text_reply("done")});
  auto hooks = std::make_shared<TestHooks>();
  h.config.hooks = hooks;
  h.ctx.tools.push_back(echo_tool());
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  // Four messages: the reply with both calls, two tool results and the final answer.
  ASSERT_EQ(r->size(), 4u);
  EXPECT_EQ(result_text((*r)[1]), "echo {\"a\":1}");
  EXPECT_EQ(result_text((*r)[2]), "echo {\"b\":2}");
  EXPECT_EQ(tool_result((*r)[1]).tool_call_id, "c1");
  // The hook runs between the two turns but not after the last one, where no further request
  // follows.
  EXPECT_EQ(hooks->prepare_calls.load(), 1);
  Names names = h.sink->names();
  Names want = {"AgentStart", "TurnStart", "MessageStart:assistant"};
  // The first reply yields three updates for each of its two calls.
  for (int i = 0; i < 6; ++i) want.push_back("MessageUpdate");
  want.insert(want.end(), {"MessageEnd:assistant", "ToolExecutionStart:c1", "ToolExecutionEnd:c1",
                           "MessageStart:tool", "MessageEnd:tool", "ToolExecutionStart:c2", "ToolExecutionEnd:c2",
                           "MessageStart:tool", "MessageEnd:tool", "TurnEnd", "TurnStart", "MessageStart:assistant",
                           "MessageUpdate", "MessageUpdate", "MessageUpdate", "MessageEnd:assistant", "TurnEnd",
                           "AgentEnd"});
  EXPECT_EQ(names, want);
  auto reqs = h.provider->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request holds "hi", the reply with the calls and both results, so the tool results
  // come last.
  ASSERT_EQ(reqs[1].messages.size(), 4u);
  EXPECT_TRUE(reqs[1].messages[3].is<types::ToolResultMessage>());
  ASSERT_EQ(reqs[0].tools.size(), 1u);
  EXPECT_EQ(reqs[0].tools[0].name, "echo");
  // Counted from the end: eight events follow the first TurnEnd, from TurnStart to AgentEnd. With
  // 27 events in total this is index 18.
  auto turn_end = h.sink->events()[want.size() - 9].get<AgentEvent::TurnEnd>();
  EXPECT_EQ(turn_end.tool_results.size(), 2u);
}

TEST(AgentLoop, FailedReplyRunsNoTools) {
  Script s = tool_reply({{"c1", "echo", "{}"}});
  // The error takes the place of the script's last step, so the tool call has already streamed in
  // when the reply fails. It must not run all the same.
  s.back() = send(AssistantEvent::error("invalid request"));
  Harness h({s});
  auto tool = echo_tool();
  h.ctx.tools.push_back(tool);
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].get<types::AssistantMessage>().stop_reason, StopReason::Error);
  EXPECT_TRUE(tool->seen_args().empty());
  auto events = h.sink->events();
  // The last event is AgentEnd, so the one before it is the TurnEnd of the failed turn.
  EXPECT_TRUE(events[events.size() - 2].get<AgentEvent::TurnEnd>().tool_results.empty());
}

TEST(AgentLoop, TruncatedReplyFailsItsCallsAndAsksAgain) {
  // The argument text stops inside the content string. Parsed leniently it would look like a
  // complete call with the content "hal", which is why the stop reason decides and not the
  // arguments.
  Harness h({tool_reply({{"c1", "write", R"({"path": "a", "content": "hal)"}}, StopReason::Length),
             text_reply("retried")});
  auto r = h.run();  // no tool named write exists: it is not even looked up
  ASSERT_TRUE(r.ok());
  // The cut-off reply, the error result for its call and the second reply: the failed call is
  // answered, so the model can issue it again.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(result_text((*r)[1]),
            "Tool call \"write\" was not executed: the response hit the output token limit, so its arguments may "
            "be truncated. Re-issue the tool call with complete arguments.");
  EXPECT_TRUE(tool_result((*r)[1]).is_error);
  EXPECT_EQ(tool_result((*r)[1]).details, Json::object());
  EXPECT_EQ((*r)[2].get<types::AssistantMessage>().text(), "retried");
}

TEST(AgentLoop, TerminatingResultsEndTheRun) {
  Harness h({tool_reply({{"c1", "stop", "{}"}}), text_reply("never")});
  h.ctx.tools.push_back(std::make_shared<FnTool>("stop", [](Json, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
    auto r = tool::ToolResult::text("bye");
    // The result is still recorded, giving two messages, but the loop asks for no further reply
    // and the second script stays unused.
    r.terminate = true;
    co_return r;
  }));
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(h.provider->requests().size(), 1u);
}

TEST(AgentLoop, ShouldStopAfterTurn) {
  Harness h({tool_reply({{"c1", "echo", "{}"}}), text_reply("never")});
  auto hooks = std::make_shared<TestHooks>();
  // The hook sees the results of the turn that has just ended, so it can stop the run after the
  // tools have run and before the next request.
  hooks->stop = [](const TurnContext& t) { return t.tool_results.size() == 1; };
  h.config.hooks = hooks;
  h.ctx.tools.push_back(echo_tool());
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  auto names = h.sink->names();
  EXPECT_EQ(names[names.size() - 2], "TurnEnd");
  EXPECT_EQ(names.back(), "AgentEnd");
  EXPECT_EQ(h.provider->requests().size(), 1u);
}

TEST(AgentLoop, SteeringMessageBetweenTurns) {
  agent::AgentMessageQueue queue(true);
  Script first = text_reply("one");
  Harness h({first, text_reply("two")});
  auto hooks = std::make_shared<TestHooks>();
  // The hook captures a copy of the queue while the sink callback pushes to the original, so this
  // works only because copies share their entries.
  hooks->steering = [queue] { return queue.drain(); };
  h.config.hooks = hooks;
  bool queued = false;
  h.sink->on_each = [&](const AgentEvent& e) {
    // The flag limits this to the first update; without it every update would queue another
    // message. Pushing in mid-reply shows that the message waits until the turn has ended.
    if (!queued && e.is<AgentEvent::MessageUpdate>()) {
      queued = true;
      queue.push(types::UserMessage::text("also this"));
    }
  };
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[1].is<types::UserMessage>());
  auto names = h.sink->names();
  auto it = std::find(names.begin(), names.end(), "TurnEnd");
  ASSERT_NE(it, names.end());
  // The steering message is announced inside the new turn, before the reply to it starts.
  EXPECT_EQ(Names(it, it + 5), (Names{"TurnEnd", "TurnStart", "MessageStart:user", "MessageEnd:user",
                                      "MessageStart:assistant"}));
  // The second request holds "hi", the first reply and the steering message.
  EXPECT_EQ(h.provider->requests()[1].messages.size(), 3u);
}

TEST(AgentLoop, FollowUpMessagesContinueTheRun) {
  Harness h({text_reply("one"), text_reply("two")});
  auto hooks = std::make_shared<TestHooks>();
  int asked = 0;
  hooks->follow_up = [&] {
    // Messages on the first question keep the run going; the empty answer to the second lets it
    // end. That makes two questions for two replies.
    return ++asked == 1 ? std::vector<AgentMessage>{types::UserMessage::text("more")} : std::vector<AgentMessage>{};
  };
  h.config.hooks = hooks;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  // The follow-up message is part of the returned list, between the two replies.
  EXPECT_EQ(r->size(), 3u);
  EXPECT_EQ(asked, 2);
}

TEST(AgentLoop, RetriesAFailedStartedReply) {
  // The reply starts but fails before it has any part, so it can be repeated without losing
  // output.
  Script failing = {send(E::Start{}), send(AssistantEvent::error("503 Service Unavailable"))};
  Harness h({failing, text_reply("ok")});
  // The values used here are a delay of 10, at most 3 retries, and retrying switched on. The
  // notice below reports the first two.
  h.config.retry = retry::RetryPolicy{std::nullopt, 10, 3, true};
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].get<types::AssistantMessage>().text(), "ok");
  // The failed attempt gets no MessageEnd. A listener therefore sees a second MessageStart after
  // the RetryNotice and has to let it replace the first.
  EXPECT_EQ(h.sink->names(),
            (Names{"AgentStart", "TurnStart", "MessageStart:assistant", "RetryNotice", "MessageStart:assistant",
                   "MessageUpdate", "MessageUpdate", "MessageUpdate", "MessageEnd:assistant", "TurnEnd",
                   "AgentEnd"}));
  auto notice = h.sink->events()[3].get<AgentEvent::RetryNotice>();
  // First retry of three, after a delay of 10.
  EXPECT_EQ(notice, (AgentEvent::RetryNotice{"503 Service Unavailable", 10, 1, 3}));
  // The second request saw the context without the failed attempt.
  EXPECT_EQ(h.provider->requests()[1].messages.size(), 1u);
}

TEST(AgentLoop, RetryGivesUpAfterMaxAttempts) {
  Script failing = {send(AssistantEvent::error("overloaded"))};
  // Three scripts cover the first attempt and the two retries that the policy allows. After the
  // last failure the run still succeeds as a call and returns the error inside the reply.
  Harness h({failing, failing, failing});
  h.config.retry = retry::RetryPolicy{std::nullopt, 1, 2, true};
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].get<types::AssistantMessage>().error_message, "overloaded");
  EXPECT_EQ(h.provider->requests().size(), 3u);
  Names names = h.sink->names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "RetryNotice"), 2);

  Harness off({failing, failing});
  // Same limits, but the last field is false, so the first failure is final.
  off.config.retry = retry::RetryPolicy{std::nullopt, 1, 2, false};
  ASSERT_TRUE(off.run().ok());
  EXPECT_EQ(off.provider->requests().size(), 1u);

  // A reply that produced a part is never retried.
  Script partial = {send(E::Start{}), send(E::TextStart{0}), send(AssistantEvent::error("503"))};
  Harness p({partial, text_reply("x")});
  p.config.retry = retry::RetryPolicy{std::nullopt, 1, 2, true};
  ASSERT_TRUE(p.run().ok());
  EXPECT_EQ(p.provider->requests().size(), 1u);
}

TEST(AgentLoop, CancelDuringRetryWait) {
  Harness h({{send(AssistantEvent::error("429 rate limit"))}});
  // The delay is far longer than the test should take, so the run ends promptly only if cancelling
  // interrupts the wait.
  h.config.retry = retry::RetryPolicy{std::nullopt, 60000, 3, true};
  CancellationToken token;
  h.sink->on_each = [&](const AgentEvent& e) {
    // The notice is sent before the wait begins, so the token is already cancelled when the loop
    // would start waiting.
    if (e.is<AgentEvent::RetryNotice>()) token.cancel();
  };
  auto r = h.run(token);
  ASSERT_TRUE(r.ok());
  const auto& reply = (*r)[0].get<types::AssistantMessage>();
  EXPECT_EQ(reply.stop_reason, StopReason::Aborted);
  EXPECT_EQ(reply.error_message, "Request aborted");
  // The script fails without a Start event, so no MessageStart comes before the notice. The
  // aborted reply still gets a start and an end, which keeps the two paired for listeners.
  EXPECT_EQ(h.sink->names(), (Names{"AgentStart", "TurnStart", "RetryNotice", "MessageStart:assistant",
                                    "MessageEnd:assistant", "TurnEnd", "AgentEnd"}));
}

TEST(AgentLoop, CancelDuringStream) {
  // The script blocks after "par" until it is cancelled, so the reply cannot finish by itself and
  // the abort is certain to fall in mid-stream.
  Harness h({{send(E::Start{}), send(E::TextStart{0}), send(E::TextDelta{0, "par"}), wait_for_cancel()}});
  CancellationToken token;
  h.sink->on_each = [&](const AgentEvent& e) {
    // Waiting for the text delta, rather than any update, makes sure that "par" is part of the
    // message when the cancel arrives.
    if (auto* u = e.get_if<AgentEvent::MessageUpdate>(); u && u->event.is<E::TextDelta>()) token.cancel();
  };
  auto r = h.run(token);
  ASSERT_TRUE(r.ok());
  const auto& reply = r->back().get<types::AssistantMessage>();
  EXPECT_EQ(reply.stop_reason, StopReason::Aborted);
  EXPECT_EQ(reply.error_message, "Request aborted");
  // Text received before the cancel is kept in the aborted reply.
  EXPECT_EQ(reply.text(), "par");
  EXPECT_EQ(h.sink->names().back(), "AgentEnd");
}

TEST(AgentLoop, CancelDuringSequentialTool) {
  Harness h({tool_reply({{"c1", "wait", "{}"}, {"c2", "wait", "{}"}, {"c3", "wait", "{}"}}), text_reply("never")});
  CancellationToken token;
  // The lambda cancels its own copy of the token and then waits on the one the loop handed to the
  // tool. It returns only if the cancel reaches that second token.
  h.ctx.tools.push_back(std::make_shared<FnTool>("wait", [token](Json, CancellationToken c, tool::OnUpdate) -> Task<tool::ToolOutcome> {
    token.cancel();  // the user stops the turn while the tool runs
    co_await c.cancelled();
    co_return tool::ToolError::from("Operation aborted");
  }));
  auto r = h.run(token);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);  // reply, one tool result, the aborted next reply
  EXPECT_EQ(result_text((*r)[1]), "Operation aborted");
  EXPECT_TRUE(tool_result((*r)[1]).is_error);
  EXPECT_EQ(r->back().get<types::AssistantMessage>().stop_reason, StopReason::Aborted);
  Names names = h.sink->names();
  // The remaining calls are skipped without a start event, and the message count above shows that
  // they get no result either.
  EXPECT_EQ(std::count(names.begin(), names.end(), "ToolExecutionStart:c2"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "ToolExecutionStart:c3"), 0);
}

// A call without "ms" sleeps for 0 milliseconds. Leaving mode unset states no preference, so the
// loop's parallel_tools setting decides.
std::shared_ptr<FnTool> sleepy_tool(std::string name, std::optional<tool::ExecutionMode> mode = std::nullopt) {
  return std::make_shared<FnTool>(
      name,
      [](Json args, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
        co_await tavrin_platform::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
        co_return tool::ToolResult::text("slept " + std::to_string(args.value("ms", 0)));
      },
      Json{{"type", "object"}}, mode);
}

TEST(AgentLoop, ParallelToolsEndInCompletionOrderResultsInCallOrder) {
  Harness h({tool_reply({{"c1", "step", R"({"after": "c2"})"}, {"c2", "step", "{}"}}), text_reply("ok")});
  h.config.parallel_tools = true;
  // c1 ends only once c2's end has been reported: run one after the other,
  // c1 would wait for ever and the run would give up.
  CancellationToken c2_ended;
  // The token serves as a one-time signal here and cancels nothing in the loop; the run itself
  // uses the default token.
  h.sink->on_each = [c2_ended](const AgentEvent& e) {
    if (auto* end = e.get_if<AgentEvent::ToolExecutionEnd>(); end && end->tool_call_id == "c2") c2_ended.cancel();
  };
  h.ctx.tools.push_back(std::make_shared<FnTool>(
      "step", [c2_ended](Json args, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
        const bool waits = args.contains("after");
        if (waits) co_await c2_ended.cancelled();
        co_return tool::ToolResult::text(waits ? "second to end" : "first to end");
      }));
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(result_text((*r)[1]), "second to end");
  EXPECT_EQ(result_text((*r)[2]), "first to end");
  Names names = h.sink->names();
  auto from = std::find(names.begin(), names.end(), "ToolExecutionStart:c1");
  // Guards the iterator range below: with fewer than eight events left, from + 8 would go past the
  // end.
  ASSERT_GE(std::distance(from, names.end()), 8);
  // The end events follow completion, c2 before c1. The result messages come after both ends and
  // follow the order of the calls.
  EXPECT_EQ(Names(from, from + 8), (Names{"ToolExecutionStart:c1", "ToolExecutionStart:c2", "ToolExecutionEnd:c2",
                                          "ToolExecutionEnd:c1", "MessageStart:tool", "MessageEnd:tool",
                                          "MessageStart:tool", "MessageEnd:tool"}));
  auto events = h.sink->events();
  // Four execution events come first, so the MessageStart of the first result is four places after
  // the start of c1.
  const auto first_result = std::distance(names.begin(), from) + 4;
  EXPECT_EQ(tool_result(events[first_result].get<AgentEvent::MessageStart>().message).tool_call_id, "c1");
}

TEST(AgentLoop, ASequentialToolForcesSequentialRun) {
  // c1 sleeps much longer than the others. Run in parallel, the start of c2 would come before the
  // end of c1, and the sequence checked below would not appear.
  Harness h({tool_reply({{"c1", "sleep", R"({"ms": 50})"}, {"c2", "seq", R"({"ms": 1})"}, {"c3", "sleep", R"({"ms": 1})"}}),
             text_reply("ok")});
  h.config.parallel_tools = true;
  h.ctx.tools.push_back(sleepy_tool("sleep"));
  // One sequential tool among the called ones is enough to make the whole batch run in order,
  // although parallel_tools is on.
  h.ctx.tools.push_back(sleepy_tool("seq", tool::ExecutionMode::Sequential));
  ASSERT_TRUE(h.run().ok());
  Names names = h.sink->names();
  auto from = std::find(names.begin(), names.end(), "ToolExecutionStart:c1");
  EXPECT_EQ(Names(from, from + 3), (Names{"ToolExecutionStart:c1", "ToolExecutionEnd:c1", "MessageStart:tool"}));
}

TEST(AgentLoop, CallFailuresBecomeErrorResults) {
  Json schema = {{"type", "object"},
                 {"properties", {{"count", {{"type", "integer"}}}}},
                 {"required", {"count"}}};
  auto counting = std::make_shared<FnTool>(
      "count",
      [](Json args, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
        co_return tool::ToolResult::text("count=" + tavrin_platform::to_compact(args["count"]));
      },
      schema);
  auto failing = std::make_shared<FnTool>("fail", [](Json, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
    co_return tool::ToolError::from("boom");
  });
  auto throwing = std::make_shared<FnTool>("throw", [](Json, CancellationToken, tool::OnUpdate) -> Task<tool::ToolOutcome> {
    throw std::runtime_error("exploded");
    // Never reached, but the co_return makes this lambda a coroutine. The exception is then raised
    // inside the task when it runs, not by the call that creates it.
    co_return tool::ToolResult::text("unreachable");
  });
  // One call for each way to fail, plus c2, which passes. Its "7" is a string where the schema
  // asks for an integer.
  Harness h({tool_reply({{"c1", "nope", "{}"},
                         {"c2", "count", R"({"count": "7"})"},
                         {"c3", "count", R"({})"},
                         {"c4", "fail", "{}"},
                         {"c5", "throw", "{}"},
                         {"c6", "count", R"("not json")"}}),
             text_reply("ok")});
  h.ctx.tools = {counting, failing, throwing};
  auto hooks = std::make_shared<TestHooks>();
  h.config.hooks = hooks;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  // The first reply, six results and the final answer: a failing call does not stop the ones after
  // it.
  ASSERT_EQ(r->size(), 8u);
  EXPECT_EQ(result_text((*r)[1]), "Tool nope not found");
  // The string "7" was converted before the tool ran; left as a string it would print with its
  // quotes.
  EXPECT_EQ(result_text((*r)[2]), "count=7");
  EXPECT_FALSE(tool_result((*r)[2]).is_error);
  EXPECT_EQ(result_text((*r)[3]),
            "Validation failed for tool \"count\":\n  - count: \"count\" is a required property\n\nReceived "
            "arguments:\n{}");
  EXPECT_EQ(result_text((*r)[4]), "boom");
  EXPECT_EQ(tool_result((*r)[4]).details, Json::object());
  EXPECT_EQ(result_text((*r)[5]), "exploded");
  // A tool-call argument text that is no object reaches the loop as {}.
  EXPECT_TRUE(result_text((*r)[6]).starts_with("Validation failed"));
  for (int i : {1, 3, 4, 5, 6}) EXPECT_TRUE(tool_result((*r)[i]).is_error) << i;
  // c2, c4 and c5 reached their tool, where returning an error or throwing still counts as having
  // run. c1, c3 and c6 were turned away before that.
  EXPECT_EQ(hooks->after_calls.load(), 3);  // only calls that ran
}

TEST(ValidateArguments, Forms) {
  // Null counts as no arguments and becomes {}. A string is accepted when its text is a JSON
  // object; a number, an array or a string holding an array gives an error that shows the value.
  EXPECT_EQ(*validate_arguments(nullptr), Json::object());
  EXPECT_EQ(*validate_arguments(Json{{"a", 1}}), (Json{{"a", 1}}));
  EXPECT_EQ(*validate_arguments(Json("{\"a\":1}")), (Json{{"a", 1}}));
  EXPECT_EQ(validate_arguments(42).error(), "Tool arguments are not a JSON object: 42");
  EXPECT_EQ(validate_arguments(Json("[1]")).error(), "Tool arguments are not a JSON object: [1]");
  EXPECT_EQ(validate_arguments(Json({1, 2})).error(), "Tool arguments are not a JSON object: [1,2]");
}

TEST(AgentLoop, BeforeAndAfterHooks) {
  auto tool = echo_tool();
  Harness h({tool_reply({{"c1", "echo", R"({"x":1})"}, {"c2", "echo", R"({"y":1})"}}), text_reply("ok")});
  h.ctx.tools.push_back(tool);
  auto hooks = std::make_shared<TestHooks>();
  hooks->before = [](const BeforeToolCallContext& c) -> std::optional<BeforeToolCallResult> {
    // c1 goes ahead with replaced arguments. c2 is blocked, and as no other field is set its
    // result has the standard text checked below.
    if (c.tool_call.id == "c1") return BeforeToolCallResult{false, std::nullopt, Json{{"replaced", true}}, false};
    return BeforeToolCallResult{true, std::nullopt, std::nullopt, false};
  };
  hooks->after = [](const AfterToolCallContext& c) -> std::optional<AfterToolCallResult> {
    // Runs for c1 alone and sees the arguments after replacement. If the blocked c2 came here as
    // well, its {"y":1} would fail this check.
    EXPECT_EQ(c.args, (Json{{"replaced", true}}));
    // A field left at nullopt keeps what the tool returned, so the echo text stays while the
    // details and the error flag change.
    return AfterToolCallResult{std::nullopt, Json{{"seen", true}}, true, std::nullopt};
  };
  h.config.hooks = hooks;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  // One entry: the tool saw the replaced arguments of c1 and nothing of c2.
  EXPECT_EQ(tool->seen_args(), (std::vector<Json>{Json{{"replaced", true}}}));
  EXPECT_EQ(result_text((*r)[1]), "echo {\"replaced\":true}");
  EXPECT_TRUE(tool_result((*r)[1]).is_error);  // set by after_tool_call
  EXPECT_EQ(tool_result((*r)[1]).details, (Json{{"seen", true}}));
  EXPECT_EQ(result_text((*r)[2]), "Tool execution was blocked");
  // Events carry the arguments as the model sent them.
  for (const auto& e : h.sink->events()) {
    if (auto* s = e.get_if<AgentEvent::ToolExecutionStart>(); s && s->tool_call_id == "c1") {
      EXPECT_EQ(s->args, (Json{{"x", 1}}));
    }
  }
}

TEST(AgentLoop, BlockedWithTerminateEndsTheRun) {
  Harness h({tool_reply({{"c1", "echo", "{}"}}), text_reply("never")});
  h.ctx.tools.push_back(echo_tool());
  auto hooks = std::make_shared<TestHooks>();
  hooks->before = [](const BeforeToolCallContext&) -> std::optional<BeforeToolCallResult> {
    // Blocks the call and also asks the run to end. The blocked call still gets its result
    // message, so two messages come back.
    return BeforeToolCallResult{true, std::nullopt, std::nullopt, true};
  };
  h.config.hooks = hooks;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(h.provider->requests().size(), 1u);
  EXPECT_EQ(hooks->after_calls.load(), 0);
}

TEST(AgentLoop, AfterHookTerminateOnly) {
  Harness h({tool_reply({{"c1", "echo", "{}"}}), text_reply("never")});
  h.ctx.tools.push_back(echo_tool());
  auto hooks = std::make_shared<TestHooks>();
  hooks->after = [](const AfterToolCallContext&) -> std::optional<AfterToolCallResult> {
    // Sets nothing but the request to end the run. Text, error flag and details stay as the tool
    // left them, which the last three checks confirm.
    return AfterToolCallResult{std::nullopt, std::nullopt, std::nullopt, true};
  };
  h.config.hooks = hooks;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(result_text((*r)[1]), "echo {}");
  EXPECT_FALSE(tool_result((*r)[1]).is_error);
  // A tool that gives no details leaves null here, whereas the failed calls in the tests above
  // carry {}.
  EXPECT_TRUE(tool_result((*r)[1]).details.is_null());
}

TEST(AgentLoop, ProgressUpdatesComeBeforeTheEnd) {
  Harness h({tool_reply({{"c1", "progress", "{}"}}), text_reply("ok")});
  h.ctx.tools.push_back(std::make_shared<FnTool>("progress", [](Json, CancellationToken, tool::OnUpdate up) -> Task<tool::ToolOutcome> {
    up(tool::ToolResult::text("1"));
    co_await tavrin_platform::sleep_for(std::chrono::milliseconds(5));
    // Two updates in a row with no suspension between them, right before the tool returns. Both
    // must still be delivered, in order, ahead of the end event.
    up(tool::ToolResult::text("2"));
    up(tool::ToolResult::text("3"));
    co_return tool::ToolResult::text("final");
  }));
  ASSERT_TRUE(h.run().ok());
  std::vector<std::string> got;
  Names order;
  for (const auto& e : h.sink->events()) {
    if (auto* u = e.get_if<AgentEvent::ToolExecutionUpdate>()) got.push_back(u->partial.text_content());
    if (e.is<AgentEvent::ToolExecutionUpdate>() || e.is<AgentEvent::ToolExecutionEnd>())
      order.push_back(std::string(types::kind_name(e)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(order.back(), "ToolExecutionEnd");
  // Three updates and one end.
  EXPECT_EQ(order.size(), 4u);
}

struct CountingHooks : DefaultHooks {
  std::vector<AgentMessage> replacement;
  // An empty replacement means that the messages pass through unchanged, so this hook cannot stand
  // for an empty context.
  Task<std::vector<AgentMessage>> transform_context(std::vector<AgentMessage> m, CancellationToken) override {
    co_return replacement.empty() ? m : replacement;
  }
};

TEST(AgentLoop, CachePointsMapOntoProviderMessages) {
  Harness h({text_reply("ok")});
  auto hooks = std::make_shared<CountingHooks>();
  hooks->replacement = {types::UserMessage::text("a"), types::CustomMessage{"c", nullptr, 0},
                        types::UserMessage::text("b"), types::UserMessage::text("c"), types::UserMessage::text("d")};
  h.config.hooks = hooks;
  // The points index the list after transform_context, not the single message in the context.
  // There 0 is "a" and 3 is "c". The custom entry at 1 is not sent, so "c" moves to 2, and 99 is
  // past the end and dropped.
  h.ctx.cache_points = {0, 3, 99};
  ASSERT_TRUE(h.run().ok());
  EXPECT_EQ(h.provider->requests()[0].cache_points, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(h.provider->requests()[0].messages.size(), 4u);
}

TEST(AgentLoop, PrepareNextTurnReplacesContextAndProvider) {
  // The first provider has a single script, so the second turn can be answered only by the
  // provider that the hook supplies.
  Harness h({tool_reply({{"c1", "echo", "{}"}})});
  h.ctx.tools.push_back(echo_tool());
  auto second = std::make_shared<ScriptedProvider>(std::vector<Script>{text_reply("from second")}, "second");
  auto hooks = std::make_shared<TestHooks>();
  hooks->next = [&](const TurnContext&) -> std::optional<NextTurn> {
    AgentContext summary;
    summary.messages.push_back(types::UserMessage::text("summary"));
    // The new context replaces the old one as a whole: it sets no tools, so the second request
    // offers none even though echo was available before.
    return NextTurn{std::move(summary), second};
  };
  h.config.hooks = hooks;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  // The returned list still holds the reply and tool result from before the switch, as well as the
  // new reply.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->back().get<types::AssistantMessage>().provider, "second");
  ASSERT_EQ(second->requests().size(), 1u);
  EXPECT_EQ(second->requests()[0].messages.size(), 1u);
  EXPECT_TRUE(second->requests()[0].tools.empty());
}

TEST(AgentLoop, NoSinkAndDroppedReceiver) {
  Harness h({text_reply("fine")});
  // With the receiver closed in run as well, events have nowhere to go. The run must still finish
  // and return its reply.
  h.config.sink = nullptr;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->size(), 1u);
}

TEST(AgentLoop, SlowSinkHoldsTheLoop) {
  struct SlowSink : agent_loop::EventSink {
    std::atomic<int> in_flight{0};
    std::atomic<bool> overlapped{false};
    Task<void> on_event(const AgentEvent&) override {
      // A count above one means that an event arrived while an earlier one was still being
      // handled. The sleep keeps each event open long enough for that to show.
      if (++in_flight > 1) overlapped = true;
      co_await tavrin_platform::sleep_for(std::chrono::milliseconds(2));
      --in_flight;
    }
  };
  Harness h({tool_reply({{"c1", "sleep", "{}"}, {"c2", "sleep", "{}"}}), text_reply("ok")});
  h.ctx.tools.push_back(sleepy_tool("sleep"));
  // Parallel tools are the hard case, as two calls produce events at the same time and these still
  // have to reach the sink one by one.
  h.config.parallel_tools = true;
  auto sink = std::make_shared<SlowSink>();
  h.config.sink = sink;
  ASSERT_TRUE(h.run().ok());
  EXPECT_FALSE(sink->overlapped.load());
}

TEST(AgentLoop, EventsAlsoReachALiveChannel) {
  Harness h({text_reply("x")});
  auto [tx, rx] = tavrin_platform::channel<AgentEvent>(4);
  // The receiver is a parameter, so it lives in the coroutine's own frame for as long as the
  // spawned task runs. The loop ends when recv has nothing more to give.
  auto collect = [](tavrin_platform::Receiver<AgentEvent> rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto e = co_await rx.recv()) out.emplace_back(types::kind_name(*e));
    co_return out;
  };
  // Started before the run because the channel is given a size of 4 while the run emits more
  // events than that, so something has to read along.
  auto handle = tavrin_platform::spawn(tavrin_test::runtime().executor(), collect(std::move(rx)));
  auto r = tavrin_test::run(run_agent_loop_continue(h.ctx, h.config, tx, CancellationToken{}));
  ASSERT_TRUE(r.ok());
  // Drops the test's own sender. While it exists the channel stays open, and the collector, and
  // with it the join below, would keep waiting.
  tx.reset();
  auto names = tavrin_test::run(handle.join());
  EXPECT_EQ(names.size(), h.sink->events().size());
  EXPECT_EQ(names.front(), "AgentStart");
  EXPECT_EQ(names.back(), "AgentEnd");
}

// A sink that keeps, of each update, only where its text's bytes live.
class TextBufferSink : public agent_loop::EventSink {
 public:
  // Looks at the first part only, and only when it is text, which is enough for a script that
  // streams a single text part.
  Task<void> on_event(const types::AgentEvent& e) override {
    if (const auto* u = e.get_if<types::AgentEvent::MessageUpdate>())
      if (const auto* m = u->message.get_if<types::AssistantMessage>(); m && !m->parts.empty())
        if (const auto* t = m->parts[0].get_if<types::TextPart>()) {
          // Counted apart from the addresses, so the test can show that many updates shared few
          // buffers and not merely that few updates arrived.
          ++updates;
          buffers.insert(t->text.view().data());
        }
    co_return;
  }
  std::size_t updates = 0;
  // Addresses serve as identities and are never read through, so it does not matter that a buffer
  // may be gone by the time the set is checked.
  std::set<const char*> buffers;
};

TEST(AgentLoop, LongStreamIsLinear) {
  // 50 KB in 5-byte deltas: each update shares the text received so far
  // instead of copying it, so the bytes move only when their buffer grows
  // (a handful of times), never once per update. Counted, not timed, so a
  // size this small shows it as well as a large one.
  Script s = {send(E::Start{}), send(E::TextStart{0})};
  for (int i = 0; i < 10000; ++i) s.push_back(send(E::TextDelta{0, "abcde"}));
  s.push_back(send(E::Done{types::Usage{}, StopReason::Stop}));
  Harness h({s});
  auto buffers = std::make_shared<TextBufferSink>();
  h.config.sink = buffers;
  auto r = h.run();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)[0].get<types::AssistantMessage>().text().size(), 50000u);
  // At least one update for each delta. The bound is not exact because the start of the text part
  // can count as well.
  EXPECT_GE(buffers->updates, 10000u);
  // A buffer that doubled from 5 bytes would pass 50000 after 14 steps, so 40 leaves ample room. A
  // fresh copy for each update would bring far more addresses.
  EXPECT_LE(buffers->buffers.size(), 40u);
}

}  // namespace
