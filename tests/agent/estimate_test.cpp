/*
 * Checks two estimates: the size of one entry, from the bytes of its content, and the size of a
 * whole conversation. The second rests on the usage reported by a suitable reply, the anchor, and
 * applies the first only to the entries after it; without an anchor it estimates them all. Both
 * tests are tables, fed by small builders that set the timestamp, usage and stop reason on which
 * the choice of anchor depends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/estimate.hpp"

namespace {

using namespace tavrin_agent;
using estimate::ContextEstimate;
using estimate::estimate_context_tokens;
using estimate::estimate_message_tokens;
using types::AgentMessage;
using types::AssistantMessage;
using types::ContentPart;
using types::StopReason;

AgentMessage user_parts(std::vector<ContentPart> content, std::uint64_t ts = 1) {
  return types::UserMessage{std::move(content), ts};
}
AgentMessage user_text(std::string text, std::uint64_t ts = 1) { return user_parts({ContentPart::text(std::move(text))}, ts); }

AgentMessage reply(std::vector<types::AssistantPart> parts, std::uint64_t ts = 1, types::Usage usage = {},
                   StopReason stop = StopReason::Stop) {
  AssistantMessage m;
  m.parts = std::move(parts);
  m.usage = usage;
  m.stop_reason = stop;
  m.timestamp = ts;
  return m;
}
AgentMessage reply_text(std::string text, std::uint64_t ts = 1, types::Usage usage = {},
                        StopReason stop = StopReason::Stop) {
  return reply({types::TextPart{std::move(text)}}, ts, usage, stop);
}

// Sets only the total, so the expected figure can come from total_tokens alone and not from the
// separate counters.
types::Usage total(std::uint64_t n) {
  types::Usage u;
  u.total_tokens = n;
  return u;
}

TEST(EstimateMessageTokens, CountsTheBytesAModelSeesDividedByFourRoundedUp) {
  // The details are made long on purpose. Only the 8 bytes of content may count, which gives 2
  // tokens.
  types::ToolResultMessage result{"call-1", "a_long_tool_name", {ContentPart::text("12345678")},
                                  Json{{"ignored", std::string(400, 'x')}}, false, 1};
  types::ThinkingPart thinking{"abcd", std::string(100, 's')};
  struct Case {
    const char* what;
    AgentMessage message;
    std::uint64_t tokens;
  };
  // The text bytes of an entry are added up before the division: "1" and "123" make 4 bytes, or 1
  // token, plus 1200 for the image. Rounding each part up separately would give 1202. Null data is
  // written as null, 4 bytes, hence 1 token.
  const std::vector<Case> cases = {
      {"empty user message", user_parts({}), 0},
      {"9 bytes of text", user_text("123456789"), 3},
      {"8 bytes of text", user_text("12345678"), 2},
      {"bytes, not characters", user_text("\xC3\xA9\xC3\xA9\xC3\xA9"), 2},  // three "é", 6 bytes
      {"one image and no text", user_parts({ContentPart::image("AAAA", "image/png")}), 1200},
      {"text parts and an image add up", user_parts({ContentPart::text("1"), ContentPart::image("", "image/png"),
                                               ContentPart::text("123")}),
       1201},
      {"tool result counts its content only", result, 2},
      {"tool result image", types::ToolResultMessage{"c", "t", {ContentPart::image("AA", "image/jpeg")}, {}, false, 1},
       1200},
      {"assistant text and thinking, not the signature", reply({types::TextPart{"1234"}, thinking}), 2},
      // "read" (4) + {"path":"a"} (12) = 16 bytes; the id is not counted.
      {"tool call: name and compact arguments",
       reply({types::ToolCall{std::string(50, 'i'), "read", Json{{"path", "a"}}}}), 4},
      // {"a":1} is 7 bytes.
      {"provider block as compact JSON", reply({types::ProviderBlockPart{Json{{"a", 1}}}}), 2},
      {"custom entry: data as compact JSON, not the kind",
       types::CustomMessage{std::string(100, 'k'), Json{{"a", 1}}, 1}, 2},
      {"custom entry with null data", types::CustomMessage{"k", Json(), 1}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_message_tokens(c.message), c.tokens) << c.what;
}

TEST(EstimateContextTokens, AnchorsOnTheLastSuccessfulReplyWithUsage) {
  const std::string t40(160, 'x');  // 40 tokens
  types::Usage summed;
  // 100 + 20 + 3 + 2 gives the 125 expected when the total is zero, so cache reads and writes
  // count too.
  summed.input_tokens = 100;
  summed.output_tokens = 20;
  summed.cache_read_tokens = 3;
  summed.cache_write_tokens = 2;
  struct Case {
    const char* what;
    std::vector<AgentMessage> messages;
    ContextEstimate expected;
  };
  // Expected values are the total, the anchor's usage, the estimate for what follows it, and its
  // index. In the failed reply case the anchor at 1 gives 500, and the user message and failed
  // reply after it add 40 each, making 580. A reply stamped 15 behind an entry stamped 20 is
  // passed over in the same way.
  const std::vector<Case> cases = {
      {"empty conversation", {}, {0, 0, 0, std::nullopt}},
      {"no reply reported usage", {user_text(t40), reply_text(t40)}, {80, 0, 80, std::nullopt}},
      {"total tokens of the anchor plus what follows",
       {user_text(t40), reply_text(t40, 2, total(500)), user_text(t40, 3)}, {540, 500, 40, 1}},
      {"the four counters when the total is zero",
       {user_text(t40), reply_text(t40, 2, summed)}, {125, 125, 0, 1}},
      {"a later anchor replaces an earlier one",
       {user_text(t40), reply_text(t40, 2, total(500)), user_text(t40, 3), reply_text(t40, 4, total(900)),
        user_text(t40, 5)},
       {940, 900, 40, 3}},
      {"a failed reply is never the anchor",
       {user_text(t40), reply_text(t40, 2, total(500)), user_text(t40, 3),
        reply_text(t40, 4, total(900), StopReason::Error)},
       {580, 500, 80, 1}},
      {"an aborted reply is never the anchor",
       {user_text(t40), reply_text(t40, 2, total(900), StopReason::Aborted)}, {80, 0, 80, std::nullopt}},
      {"length and tool-use replies anchor",
       {user_text(t40), reply_text(t40, 2, total(300), StopReason::Length), user_text(t40, 3),
        reply_text(t40, 4, total(700), StopReason::ToolUse)},
       {700, 700, 0, 3}},
      {"a reply older than an earlier entry is never the anchor",
       {user_text(t40, 10), reply_text(t40, 11, total(500)), user_text(t40, 20), reply_text(t40, 15, total(900))},
       {580, 500, 80, 1}},
      {"an equal timestamp still anchors",
       {user_text(t40, 10), reply_text(t40, 10, total(500))}, {500, 500, 0, 1}},
      {"an anchor with zero usage is skipped",
       {user_text(t40), reply_text(t40, 2, total(500)), reply_text(t40, 3)}, {540, 500, 40, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate_context_tokens(c.messages), c.expected) << c.what;
}

}  // namespace
