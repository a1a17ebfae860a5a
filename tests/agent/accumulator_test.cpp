/*
 * These tests feed hand-written provider events into an AssistantAccumulator and check the
 * assistant message it builds. Most go through fold, which applies the events in order and
 * finishes the accumulator, so a case is an event list plus the expected parts, stop reason and
 * error text. They cover text and tool-call pieces, part indexes that do not match, and streams
 * that end early or fail. The last test drives the accumulator by hand, because it needs a
 * snapshot between two deltas.
 */
#include <gtest/gtest.h>

#include "agent/provider.hpp"

namespace {

using namespace tavrin_agent;
using provider::AssistantAccumulator;
using provider::AssistantEvent;
using E = provider::AssistantEvent;
using types::AssistantPart;
using types::StopReason;

// Finishing consumes the accumulator, hence the std::move. The aborted flag reaches finish alone
// and stands for a cancel that the event list does not show.
types::AssistantMessage fold(const std::vector<AssistantEvent>& events, bool aborted = false) {
  AssistantAccumulator acc("p", "m");
  for (const auto& e : events) acc.apply(e);
  return std::move(acc).finish(aborted);
}

E::Done done(StopReason r = StopReason::Stop) { return E::Done{types::Usage{}, r}; }

TEST(Accumulator, TextDeltas) {
  auto m = fold({E::Start{}, E::TextStart{0}, E::TextDelta{0, "Hel"}, E::TextDelta{0, "lo"}, E::TextEnd{0}, done()});
  ASSERT_EQ(m.parts.size(), 1u);
  EXPECT_EQ(m.parts[0].get<AssistantPart::Text>().text, "Hello");
  EXPECT_EQ(m.stop_reason, StopReason::Stop);
  EXPECT_EQ(m.provider, "p");
}

TEST(Accumulator, ToolCallArgumentsAndStopReason) {
  // The JSON is split inside a key and inside a value, so no piece parses alone; joined they give
  // {"path": "a.txt"}. done() reports Stop, yet the finished message must say ToolUse because it
  // holds a call.
  auto m = fold({E::Start{}, E::ToolCallStart{0, "c1", "read"}, E::ToolCallDelta{0, "{\"pa"},
                 E::ToolCallDelta{0, "th\": \"a"}, E::ToolCallDelta{0, ".txt\"}"}, E::ToolCallEnd{0}, done()});
  ASSERT_EQ(m.parts.size(), 1u);
  const auto& call = m.parts[0].get<types::ToolCall>();
  EXPECT_EQ(call.id, "c1");
  EXPECT_EQ(call.arguments, (Json{{"path", "a.txt"}}));
  EXPECT_EQ(m.stop_reason, StopReason::ToolUse);

  // The call gets no end event and its JSON stops inside a string. What arrived is still used: b
  // becomes "hal".
  auto cut = fold({E::ToolCallStart{0, "c", "w"}, E::ToolCallDelta{0, "{\"a\": 1, \"b\": \"hal"}, done()});
  EXPECT_EQ(cut.parts[0].get<types::ToolCall>().arguments, (Json{{"a", 1}, {"b", "hal"}}));

  // Length must survive the change to ToolUse, since the loop treats cut-off calls differently. A
  // call without argument text yields {}, not null.
  auto len = fold({E::ToolCallStart{0, "c", "w"}, E::ToolCallEnd{0}, done(StopReason::Length)});
  EXPECT_EQ(len.stop_reason, StopReason::Length);
  EXPECT_EQ(len.parts[0].get<types::ToolCall>().arguments, Json::object());
}

TEST(Accumulator, IndexRules) {
  // Text for index 5 finds no part and is lost, and thinking text for the text part at 0 is
  // dropped. A signature at 2 is enough to create a thinking part there, with an empty text part
  // at 1.
  auto m = fold({E::TextStart{0}, E::TextDelta{5, "lost"}, E::ThinkingDelta{0, "dropped"},
                 E::ThinkingSignature{2, "sig"}, E::ThinkingDelta{2, "t"}, E::TextStart{0}, done()});
  ASSERT_EQ(m.parts.size(), 3u);
  EXPECT_EQ(m.parts[0].get<AssistantPart::Text>().text, "");
  EXPECT_EQ(m.parts[1].get<AssistantPart::Text>().text, "");
  const auto& th = m.parts[2].get<AssistantPart::Thinking>();
  EXPECT_EQ(th.text, "t");
  EXPECT_EQ(th.signature, "sig");

  // A provider block takes over the text part at index 0. Index 9 lies past the end, so its block
  // lands at position 1 without a gap.
  auto b = fold({E::TextStart{0}, E::TextDelta{0, "x"}, E::ProviderBlock{0, Json{{"k", 1}}},
                 E::ProviderBlock{9, Json{{"k", 2}}}, done()});
  ASSERT_EQ(b.parts.size(), 2u);
  EXPECT_EQ(b.parts[0].get<AssistantPart::ProviderBlock>().block, (Json{{"k", 1}}));
  EXPECT_EQ(b.parts[1].get<AssistantPart::ProviderBlock>().block, (Json{{"k", 2}}));

  // A restarted tool call discards its pending text; deltas to a text part
  // index are kept pending but never land in a part of another kind.
  auto r = fold({E::TextStart{0}, E::ToolCallDelta{0, "{\"a\":1}"}, E::ToolCallEnd{0}, E::ToolCallStart{1, "c", "n"},
                 E::ToolCallDelta{1, "{\"x\":1}"}, E::ToolCallStart{1, "c", "n"}, E::ToolCallDelta{1, "{\"y\":2}"},
                 E::ToolCallEnd{1}, done()});
  EXPECT_TRUE(r.parts[0].is<AssistantPart::Text>());
  EXPECT_EQ(r.parts[1].get<types::ToolCall>().arguments, (Json{{"y", 2}}));
}

TEST(Accumulator, EndsWithoutDoneOrWithErrors) {
  auto unfinished = fold({E::Start{}});
  EXPECT_EQ(unfinished.stop_reason, StopReason::Error);
  EXPECT_EQ(unfinished.error_message, "Provider stream ended before completion");
  auto aborted = fold({E::Start{}}, true);
  EXPECT_EQ(aborted.stop_reason, StopReason::Aborted);
  EXPECT_EQ(aborted.error_message, "Request aborted");
  auto err = fold({AssistantEvent::error("boom")});
  EXPECT_TRUE(err.parts.empty());
  EXPECT_EQ(err.stop_reason, StopReason::Error);
  EXPECT_EQ(err.error_message, "boom");
  // The abort comes from the event here, not from the flag, and keeps its own message "m".
  auto ab = fold({AssistantEvent::aborted("m")}, false);
  EXPECT_EQ(ab.stop_reason, StopReason::Aborted);
  EXPECT_EQ(ab.error_message, "m");
  // A Done after an error replaces the stop reason but leaves the error text.
  auto later = fold({AssistantEvent::error("first"), done(StopReason::Length)});
  EXPECT_EQ(later.stop_reason, StopReason::Length);
  EXPECT_EQ(later.error_message, "first");
}

TEST(Accumulator, SnapshotsShareTextAndStayUnchanged) {
  AssistantAccumulator acc("p", "m");
  acc.apply(E::TextStart{0});
  acc.apply(E::TextDelta{0, "ab"});
  auto snap = acc.message();
  acc.apply(E::TextDelta{0, "cd"});
  EXPECT_EQ(snap.parts[0].get<AssistantPart::Text>().text, "ab");
  EXPECT_EQ(acc.peek().parts[0].get<AssistantPart::Text>().text, "abcd");
  // Equal addresses show that the append neither copied nor moved the bytes: the snapshot sees the
  // first two characters of the buffer that now holds "abcd".
  EXPECT_EQ(snap.parts[0].get<AssistantPart::Text>().text.view().data(),
            acc.peek().parts[0].get<AssistantPart::Text>().text.view().data());
}

}  // namespace
