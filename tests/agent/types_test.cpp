/*
 * Pins the behaviour of the agent's basic types: parsing thinking levels, drawing text and tool
 * calls from an assistant message, viewing an agent message as an LLM message, shared text, tool
 * results, and the defaults a tool inherits. The tests are independent of each other, build their
 * values in place and never execute a tool.
 */
#include <gtest/gtest.h>

#include "agent/events.hpp"
#include "agent/tool.hpp"
#include "agent/types.hpp"

namespace {

using namespace tavrin_agent;
using namespace tavrin_agent::types;

TEST(ThinkingLevel, ParsesAndRejects) {
  struct Case {
    std::string in;
    std::optional<ThinkingLevel> want;
  };
  // Letter case and surrounding white space do not matter, and that includes the Unicode spaces
  // U+00A0 and U+3000. A hyphen inside the word does matter.
  const Case cases[] = {
      {" high\n", ThinkingLevel::High}, {"XHIGH", ThinkingLevel::XHigh}, {"off", ThinkingLevel::Off},
      {"\u00a0max\u3000", ThinkingLevel::Max}, {"x-high", std::nullopt}, {"none", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = thinking_level_from_str(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error(), "Unknown thinking level: " + c.in);
    }
  }
  // The message quotes the input untrimmed, hence two spaces: one of its own and one from the
  // input.
  EXPECT_EQ(thinking_level_from_str(" ").error(), "Unknown thinking level:  ");
  EXPECT_EQ(to_string(ThinkingLevel::XHigh), "xhigh");
}

TEST(AssistantMessage, TextAndToolCalls) {
  auto m = AssistantMessage::empty("p", "m");
  EXPECT_EQ(m.stop_reason, StopReason::Stop);
  EXPECT_FALSE(m.error_message);
  EXPECT_EQ(m.provider, "p");
  m.parts.push_back(AssistantPart::Thinking{"think", std::nullopt});
  m.parts.push_back(ToolCall{"1", "read", Json::object()});
  // Neither thinking nor tool calls count as text.
  EXPECT_EQ(m.text(), "");
  m.parts.insert(m.parts.begin(), AssistantPart::Text{"a"});
  m.parts.push_back(AssistantPart::Text{"b"});
  m.parts.push_back(ToolCall{"2", "write", Json::object()});
  // Text parts are joined in order with nothing between them, even when other parts lie in
  // between.
  EXPECT_EQ(m.text(), "ab");
  auto calls = m.tool_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]->id, "1");
  EXPECT_EQ(calls[1]->id, "2");
}

TEST(AgentMessage, AsLlmAndEquality) {
  AgentMessage custom = CustomMessage{"compaction", Json{{"a", 1}}, 5};
  // A custom message has no LLM form, so callers must check the result before using it.
  EXPECT_FALSE(custom.as_llm());
  auto u = UserMessage::text("");
  // Even an empty string makes a text part, so the content is not an empty list.
  ASSERT_EQ(u.content.size(), 1u);
  EXPECT_EQ(u.content[0].as_text(), std::optional<std::string_view>(""));
  AgentMessage user = u;
  auto llm = user.as_llm();
  ASSERT_TRUE(llm);
  EXPECT_EQ(llm->get<UserMessage>(), u);
  AgentMessage tr = ToolResultMessage{"c", "read", {ContentPart::text("x")}, nullptr, false, 7};
  EXPECT_EQ(tr.as_llm()->get<ToolResultMessage>(), tr.get<ToolResultMessage>());
  auto a = AssistantMessage::empty("p", "m");
  auto b = a;
  EXPECT_EQ(a, b);
  // The timestamp takes part in equality, so two messages with the same content can still differ.
  b.timestamp += 1;
  EXPECT_NE(a, b);
  EXPECT_EQ(ContentPart::image("AA==", "image/png").as_text(), std::nullopt);
}

TEST(SharedText, CopiesKeepTheirOwnText) {
  SharedText t("ab");
  // The copies are taken before t grows, so t and other each append their own bytes after a common
  // "ab".
  SharedText snapshot = t;
  t.append("cd");
  SharedText other = snapshot;
  other.append("XY");  // diverges: must not overwrite t's bytes
  EXPECT_EQ(t, "abcd");
  EXPECT_EQ(snapshot, "ab");
  EXPECT_EQ(other, "abXY");
  std::string big;
  // Growing by 10000 bytes in small steps must lose nothing and must leave the older copy alone.
  // The comparison skips the 4 bytes already there.
  for (int i = 0; i < 1000; ++i) {
    t.append("0123456789");
    big += "0123456789";
  }
  EXPECT_EQ(t.view().substr(4), big);
  EXPECT_EQ(snapshot, "ab");
}

TEST(ToolResult, TextContentAndDetails) {
  tool::ToolResult r;
  r.content = {ContentPart::text("a"), ContentPart::image("AA==", "image/png"), ContentPart::text("b")};
  // Unlike the text of an assistant message, text parts are joined by a line feed here, and the
  // image between them leaves no empty line.
  EXPECT_EQ(r.text_content(), "a\nb");
  tool::ToolResult img;
  img.content = {ContentPart::image("AA==", "image/png")};
  EXPECT_EQ(img.text_content(), "");
  auto t = tool::ToolResult::text("hi");
  EXPECT_TRUE(t.details.is_null());
  t.terminate = true;
  // Later details replace earlier ones and are not merged, so only "y" is left, while text and
  // terminate carry over. t has been moved from, so only d is read afterwards.
  auto d = std::move(t).with_details(Json{{"x", 1}}).with_details(Json{{"y", 2}});
  EXPECT_EQ(d.details, (Json{{"y", 2}}));
  EXPECT_TRUE(d.terminate);
  EXPECT_EQ(d.text_content(), "hi");
}

// Defines just the four members below, so that label, execution mode, argument preparation and
// spec come from the base class.
struct MinimalTool : tool::Tool {
  std::string name() const override { return "read"; }
  std::string description() const override { return "Reads."; }
  Json parameters() const override { return Json{{"type", "object"}}; }
  tool::Task<tool::ToolOutcome> execute(std::string, Json, tool::CancellationToken, tool::OnUpdate) const override {
    co_return tool::ToolResult::text("ok");
  }
};

TEST(Tool, Defaults) {
  MinimalTool t;
  EXPECT_EQ(t.label(), "read");
  EXPECT_FALSE(t.execution_mode());
  Json args{{"a", 1}};
  EXPECT_EQ(*t.prepare_arguments(args), args);
  auto spec = t.spec();
  EXPECT_EQ(spec, (provider::ToolSpec{"read", "Reads.", Json{{"type", "object"}}}));
  // Comparing the compact text pins the order of the keys as well as their values.
  EXPECT_EQ(tavrin_platform::to_compact(spec.to_json()),
            R"({"name":"read","description":"Reads.","parameters":{"type":"object"}})");
}

}  // namespace
