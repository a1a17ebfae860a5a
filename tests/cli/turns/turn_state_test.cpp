/*
 * Checks the text helpers with plain tables, then drives a TurnState with hand-built agent events
 * and reads back the messages it stored for the chat. A reply runs as start, any number of updates
 * carrying the whole text so far, then end; tool calls and steering messages arrive as events of
 * their own. Assertions look at the stored messages, at fields of the state such as replied and
 * error, and at the events the app sent. Time comes from the fixture's clock, so no test sleeps.
 */
#include "cli/turns/turn_state.hpp"

#include <gtest/gtest.h>

#include "cli/turns/text.hpp"
#include "turn_fixtures.hpp"

namespace tavrin_test {
namespace {

namespace turns = tavrin::turns;
using namespace std::chrono_literals;
using AE = types::AgentEvent;
using PE = tavrin_agent::provider::AssistantEvent;
using tavrin_platform::Json;

TEST(TurnText, Helpers) {
  // Only the first line counts: an empty one gives nothing, even with text further down.
  EXPECT_EQ(turns::first_line("\n\nlater", 80), std::nullopt);
  EXPECT_EQ(turns::first_line(std::string(100, 'x'), 80), std::string(80, 'x') + "…");
  EXPECT_EQ(turns::first_line("  one \ntwo", 80), "one");
  // Runs of whitespace shrink to one space before the limit applies: "a b c" is cut to three
  // characters and gets the ellipsis, while " a  b " becomes exactly "a b" and gets none.
  EXPECT_EQ(turns::excerpt("a  b\nc", 3), "a b…");
  EXPECT_EQ(turns::excerpt(" a  b ", 3), "a b");
  EXPECT_EQ(turns::tool_label("capability_search"), "capability search");
  EXPECT_EQ(turns::tool_label("mcp_select_tool"), "MCP tool selection");
  EXPECT_EQ(turns::tool_label("bash"), "bash");
  const struct {
    const char* text;
    bool pass;
  } cases[] = {{"PASS", true}, {"pass.", true}, {"**Pass**", true}, {" PaSs \n", true},
               {"pass on", false}, {"passé", false}, {"", false}, {"pas", false}};
  // The whole text must be the word, whatever its case, outer whitespace or the marks shown; a
  // mere prefix match would wrongly swallow "pass on" and "passé".
  for (const auto& c : cases) EXPECT_EQ(turns::is_pass(c.text), c.pass) << c.text;
}

TEST(TurnText, PublicationPoints) {
  const struct {
    const char* text;
    // Offset in bytes of what has already been shown; 6 is the end of "Done. " and 1 falls within
    // the two bytes of "é".
    std::size_t published;
    std::chrono::milliseconds elapsed;
    // Counted in bytes from the start of the whole text, not from published: "One. Two." is 9, and
    // "好。" is two characters of three bytes each, so 6.
    std::optional<std::size_t> boundary;
  } cases[] = {
      {"First one.\n\nSecond", 0, 0ms, 10},        // paragraph rule, at once
      {"One. Two. Three", 0, 1499ms, std::nullopt},  // too soon for sentences
      {"One. Two. Three", 0, 1500ms, 9},           // just after the last mark followed by space
      {"Version 1.5 is out", 0, 2s, std::nullopt},   // a full stop before a digit
      {"Done.", 0, 2s, std::nullopt},                // nothing after the mark yet
      {"Done. ", 6, 2s, std::nullopt},               // at the end
      {"Done. ", 7, 2s, std::nullopt},               // past the end
      {"é. x", 1, 2s, std::nullopt},                 // inside a character
      {"好。 下", 0, 2s, 6},                          // U+3002 then a space
  };
  for (const auto& c : cases) EXPECT_EQ(turns::chunk_boundary(c.text, c.published, c.elapsed), c.boundary) << c.text;
}

// A TurnState for a job in the fixture's chat, with shorthands for the three steps of an assistant
// reply.
struct StateFixture : TurnFixture {
  std::shared_ptr<turns::TurnState> state;
  // Moves only when a test adds to it, so the pause between two updates is exact.
  turns::Clock::time_point clock = turns::Clock::now();

  StateFixture() {
    model::Job job;
    job.id = "job-1";
    job.chat_id = chat.id;
    job.bot_id = bot.id;
    // The 1000 comes back as the context window in the chat's usage.
    state = std::make_shared<turns::TurnState>(app, job, "m", nullptr, 1000);
    // The lambda holds this, so the fixture must stay where it is for as long as the state may ask
    // for the time.
    state->now = [this] { return clock; };
  }
  void start() { state->handle(AE::MessageStart{types::AgentMessage(assistant({}))}); }
  // The delta is the same "x" each time and turns up in no expected text: what is published comes
  // from the full message, which must hold everything said so far.
  void update(const types::AssistantMessage& m) {
    state->handle(AE::MessageUpdate{types::AgentMessage(m), PE(PE::TextDelta{0, "x"})});
  }
  void end(const types::AssistantMessage& m) { state->handle(AE::MessageEnd{types::AgentMessage(m)}); }
};

TEST(TurnState, PassIsNeverShown) {
  StateFixture f;
  f.start();
  // Each partial could still grow into PASS. At the end any remaining text would normally be
  // published, so "PASS." has to be recognised there as well.
  for (const char* partial : {"", "P", "PA", "PAS", "PASS"}) f.update(assistant({partial}));
  f.end(assistant({"PASS."}));
  EXPECT_TRUE(f.messages().size() == 0u);
  EXPECT_FALSE(f.state->replied);
}

TEST(TurnState, ParagraphPublishesAtOnceAndTheRestAtTheEnd) {
  StateFixture f;
  // Subscribed before the first event, so that the drained list covers the whole reply.
  auto rx = f.app->subscribe();
  f.start();
  // The blank line puts a boundary at byte 15, and the clock need not move for a paragraph.
  f.update(assistant({"First sentence.\n\nSecond"}));
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(text_of(msgs[0]), "First sentence.");
  EXPECT_EQ(msgs[0].state, model::MessageState::streaming());
  f.update(assistant({"First sentence.\n\nSecond sentence"}));  // no new boundary
  auto m = assistant({"First sentence.\n\nSecond sentence."});
  m.usage.input_tokens = 10;
  m.usage.output_tokens = 5;
  f.end(m);
  msgs = f.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(text_of(msgs[0]), "First sentence.\n\nSecond sentence.");
  EXPECT_EQ(msgs[0].state, model::MessageState::complete());
  EXPECT_EQ(f.state->last_reply, "First sentence.\n\nSecond sentence.");
  auto chat = f.app->chat(f.chat.id);
  ASSERT_TRUE(chat && chat->usage);
  EXPECT_EQ(chat->usage->input_tokens, 10u);
  EXPECT_EQ(chat->usage->context_window, 1000u);
  auto evs = names(drain(rx));
  // The first publication adds the message and the second update publishes nothing, which leaves
  // the end as the single update.
  EXPECT_EQ(std::count(evs.begin(), evs.end(), "message.updated"), 1);
}

TEST(TurnState, SentencesWaitForTheClock) {
  StateFixture f;
  f.start();
  f.update(assistant({"One. Two"}));
  EXPECT_TRUE(f.messages().empty());
  // Exactly the shortest wait that lets a sentence out; 1499ms would still hold it back.
  f.clock += 1500ms;
  f.update(assistant({"One. Two"}));
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(text_of(msgs[0]), "One.");
  // The mark moved: the next sentence waits again.
  f.update(assistant({"One. Two. Three"}));
  // The text has a boundary at 9, after "Two.", but no time has passed since "One." was published.
  EXPECT_EQ(text_of(f.messages()[0]), "One.");
}

TEST(TurnState, TwoTextPartsGiveTwoMessages) {
  StateFixture f;
  f.start();
  f.update(assistant({"Before."}));
  // "Before." has nothing after its full stop and so no boundary of its own; the start of a second
  // part is what completes it. "Af" stays unseen until the end.
  f.update(assistant({"Before.", "Af"}));
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].state, model::MessageState::complete());
  f.end(assistant({"Before.", "After."}));
  msgs = f.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(text_of(msgs[1]), "After.");
}

TEST(TurnState, FailedAndAbortedReplies) {
  {
    StateFixture f;
    f.start();
    // With no text to show, the error becomes the message's text, and the same words go into its
    // failed state and the turn's error.
    auto m = assistant({}, types::StopReason::Error);
    f.end(m);
    auto msgs = f.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(text_of(msgs[0]), "The provider returned an error");
    EXPECT_EQ(msgs[0].state, model::MessageState::failed("The provider returned an error"));
    EXPECT_TRUE(f.state->failed);
    EXPECT_EQ(f.state->error, "The provider returned an error");
  }
  {
    StateFixture f;
    f.start();
    // An aborted reply keeps the text it had and counts as complete, but its tokens are not added
    // to the chat's usage.
    auto m = assistant({"Half a"}, types::StopReason::Aborted);
    m.usage.input_tokens = 3;
    f.end(m);
    auto msgs = f.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(text_of(msgs[0]), "Half a");
    EXPECT_EQ(msgs[0].state, model::MessageState::complete());
    EXPECT_FALSE(f.app->chat(f.chat.id)->usage.has_value());
  }
}

TEST(TurnState, ToolCards) {
  StateFixture f;
  // Only the first line of the description is kept, and a missing command becomes an empty one.
  f.state->handle(AE::ToolExecutionStart{"c1", "bash", Json{{"description", "list\nfiles"}}});
  // A blank bot_id counts as no target.
  f.state->handle(AE::ToolExecutionStart{"c2", "message_bot", Json{{"bot_id", "  "}}});
  f.state->handle(AE::ToolExecutionStart{"c3", "read", Json{{"path", "a"}}});
  auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 3u);
  // Refers into msgs, so it must not be used once msgs is read again below.
  const auto& bash = std::get<model::Body::Tool>(msgs[0].body.value);
  EXPECT_EQ(bash.summary, "Running bash…");
  EXPECT_EQ(bash.description, "list");
  ASSERT_TRUE(bash.run);
  EXPECT_EQ(bash.run->command, "");
  EXPECT_EQ(bash.run->state, "running");
  EXPECT_EQ(msgs[0].state, model::MessageState::streaming());
  EXPECT_FALSE(std::get<model::Body::Tool>(msgs[1].body.value).target_bot_id.has_value());

  tavrin_agent::tool::ToolResult failed;
  failed.content.push_back(types::ContentPart::text("no such file"));
  // On an error this summary gives way to "read failed"; the content still becomes the result.
  failed.details = Json{{"summary", "read 0 lines"}};
  // The calls end in another order than they began, so each card is found by its call id.
  f.state->handle(AE::ToolExecutionEnd{"c3", "read", failed, true});
  tavrin_agent::tool::ToolResult ok;
  ok.content.push_back(types::ContentPart::text("\nhello"));
  f.state->handle(AE::ToolExecutionEnd{"c2", "message_bot", ok, false});
  f.state->handle(AE::ToolExecutionEnd{"zz", "read", ok, false});  // no card: ignored
  // The bash call never ended; finish closes its card as "Stopped", so none is left running.
  f.state->finish();

  msgs = f.messages();
  ASSERT_EQ(msgs.size(), 3u);
  const auto& read = std::get<model::Body::Tool>(msgs[2].body.value);
  EXPECT_EQ(read.summary, "read failed");
  EXPECT_EQ(read.result, "no such file");
  EXPECT_TRUE(read.is_error);
  EXPECT_FALSE(read.is_running);
  EXPECT_EQ(std::get<model::Body::Tool>(msgs[1].body.value).summary, "message_bot finished");
  const auto& stopped = std::get<model::Body::Tool>(msgs[0].body.value);
  EXPECT_EQ(stopped.summary, "Stopped");
  EXPECT_FALSE(stopped.is_running);
  EXPECT_EQ(msgs[0].state, model::MessageState::complete());
  // This is the order in which the tools started, not ended, and the end without a card adds
  // nothing.
  EXPECT_EQ(f.state->used_tools, (std::vector<std::string>{"bash", "message_bot", "read"}));
}

TEST(TurnState, ToolCardDetailShowsABadByteAsAReplacement) {
  StateFixture f;
  // The byte 0xff never occurs in valid UTF-8; the card shows U+FFFD, the three bytes ef bf bd, in
  // its place.
  f.state->handle(AE::ToolExecutionStart{"c1", "read", Json{{"path", "notes-\xff.md"}}});
  const auto msgs = f.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(std::get<model::Body::Tool>(msgs[0].body.value).detail, "{\n  \"path\": \"notes-\xef\xbf\xbd.md\"\n}");
}

TEST(TurnState, SteeringClaimPromotesTheMessage) {
  StateFixture f;
  auto m = model::Message::create(f.chat.id, model::Author::you(), model::Body::text("hey"));
  // The message has to be stored first, since the claim marks the stored one with the same id as
  // promoted.
  f.app->upsert_message(m, false);
  types::CustomMessage c{"tavrin_steering", tavrin_platform::record::to_value(m), 0};
  f.state->handle(AE::MessageEnd{types::AgentMessage(c)});
  EXPECT_TRUE(f.app->message(f.chat.id, m.id)->promoted_at.has_value());
  types::CustomMessage bad{"tavrin_steering", Json{{"x", 1}}, 0};
  f.state->handle(AE::MessageEnd{types::AgentMessage(bad)});  // ignored
}

}  // namespace
}  // namespace tavrin_test
