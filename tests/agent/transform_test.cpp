/*
 * Checks how a conversation is rewritten for a target model: images it cannot take become
 * placeholders, thinking and provider blocks of other models are converted or dropped, unanswered
 * tool calls get an error result, failed replies are left out, and foreign call ids are
 * normalized. A reply counts as the target's own only if both provider and model match. The
 * variant with origins pairs each output message with an index into the input.
 */
#include <gtest/gtest.h>

#include "agent/transform.hpp"

namespace {

using namespace tavrin_agent;
using namespace tavrin_agent::types;
using transform::TransformTarget;

// The stop reason matters to the transform: a reply that ended in Error or Aborted is left out, so
// the default is Stop.
AssistantMessage reply(std::string provider, std::string model, std::vector<AssistantPart> parts,
                       StopReason stop = StopReason::Stop) {
  auto m = AssistantMessage::empty(std::move(provider), std::move(model));
  m.parts = std::move(parts);
  m.stop_reason = stop;
  return m;
}

ToolCall call(std::string id, std::string name = "read") { return ToolCall{std::move(id), std::move(name), Json::object()}; }

// The tool name is fixed as "read", which is also the default of call(), so the two fit together
// unless a test names another tool.
ToolResultMessage result(std::string id, std::vector<ContentPart> content = {ContentPart::text("ok")}) {
  ToolResultMessage r;
  r.tool_call_id = std::move(id);
  r.tool_name = "read";
  r.content = std::move(content);
  return r;
}

// Replies built with this provider and model are the target's own; changing either makes them
// foreign.
TransformTarget target(bool images = true) { return TransformTarget{"anthropic", "claude", {}, images}; }

TEST(ReplaceImages, RunsOfImagesBecomeOnePlaceholder) {
  const std::string ph(transform::kUserImagePlaceholder);
  auto img = ContentPart::image("AAAA", "image/png");
  EXPECT_EQ(transform::replace_images({ContentPart::text("a"), img, img, ContentPart::text("b")}, ph),
            (std::vector<ContentPart>{ContentPart::text("a"), ContentPart::text(ph), ContentPart::text("b")}));
  // A text equal to the placeholder already counts as one, so the image after it adds nothing.
  EXPECT_EQ(transform::replace_images({ContentPart::text(ph), img}, ph), (std::vector<ContentPart>{ContentPart::text(ph)}));
  // Text between two images separates the runs, and each run gets its own placeholder.
  EXPECT_EQ(transform::replace_images({img, ContentPart::text("x"), img}, ph),
            (std::vector<ContentPart>{ContentPart::text(ph), ContentPart::text("x"), ContentPart::text(ph)}));
}

TEST(TransformMessages, ImagesInUserAndToolMessagesFollowTheTarget) {
  auto img = ContentPart::image("AAAA", "image/png");
  UserMessage u{{img}, 1};
  // The reply is the target's own and its call is answered, so images are all that could change
  // here. That is why a target that takes images must give back the input unchanged.
  std::vector<LlmMessage> in{u, reply("anthropic", "claude", {call("t1")}), result("t1", {img})};
  auto out = transform::transform_messages(in, target(false));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].get<UserMessage>().content,
            (std::vector<ContentPart>{ContentPart::text(std::string(transform::kUserImagePlaceholder))}));
  EXPECT_EQ(out[2].get<ToolResultMessage>().content,
            (std::vector<ContentPart>{ContentPart::text(std::string(transform::kToolImagePlaceholder))}));
  EXPECT_EQ(transform::transform_messages(in, target(true)), in);
}

TEST(TransformMessages, ThinkingAndProviderBlocksOfOtherModels) {
  // The blank thinking part without a signature is dropped in each case. For the target's own
  // model a signature is enough to keep an empty thinking part. For another model only thinking
  // with visible text survives, turned into plain text, and the provider block goes; the empty
  // text part stays throughout.
  const std::vector<AssistantPart> parts{
      ThinkingPart{"", std::string("sig")},  ThinkingPart{"  \n", std::nullopt}, ThinkingPart{"why", std::nullopt},
      ProviderBlockPart{Json{{"type", "redacted"}}}, TextPart{""},
  };
  struct Case {
    std::string provider, model;
    std::vector<AssistantPart> want;
  };
  const Case cases[] = {
      {"anthropic", "claude",
       {ThinkingPart{"", std::string("sig")}, ThinkingPart{"why", std::nullopt},
        ProviderBlockPart{Json{{"type", "redacted"}}}, TextPart{""}}},
      {"anthropic", "other", {TextPart{"why"}, TextPart{""}}},
      {"deepseek", "claude", {TextPart{"why"}, TextPart{""}}},  // same model id, other provider
  };
  for (const auto& c : cases) {
    auto out = transform::transform_messages({reply(c.provider, c.model, parts)}, target());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get<AssistantMessage>().parts, c.want) << c.provider << "/" << c.model;
  }
}

TEST(TransformMessages, MissingResultsAreSynthesizedInPlace) {
  std::vector<LlmMessage> in{UserMessage::text("go"), reply("anthropic", "claude", {call("a"), call("b", "ls")}),
                             result("a"), UserMessage::text("next"), reply("anthropic", "claude", {call("c")})};
  auto out = transform::transform_messages_with_origins(in, target());
  // Five messages go in and two results are added: "b" at index 3, before the next user message,
  // and "c" at index 6, at the end.
  ASSERT_EQ(out.size(), 7u);
  EXPECT_EQ(out[2].second.get<ToolResultMessage>().tool_call_id, "a");
  // The made-up result takes id and tool name from the unanswered call and is marked as an error,
  // so the model can tell it from real output.
  const auto& synth = out[3].second.get<ToolResultMessage>();
  EXPECT_EQ(synth.tool_call_id, "b");
  EXPECT_EQ(synth.tool_name, "ls");
  EXPECT_TRUE(synth.is_error);
  EXPECT_TRUE(synth.details.is_null());
  EXPECT_EQ(synth.content, (std::vector<ContentPart>{ContentPart::text("No result provided")}));
  EXPECT_EQ(out[3].first, 2u);  // origin of the message placed before it
  EXPECT_TRUE(out[4].second.is<UserMessage>());
  EXPECT_EQ(out[6].second.get<ToolResultMessage>().tool_call_id, "c");
  // No message follows the last reply, so the result for "c" closes the list and carries 4, the
  // input index of that reply.
  EXPECT_EQ(out[6].first, 4u);
}

TEST(TransformMessages, FailedRepliesAreLeftOutWithoutSyntheticResults) {
  for (auto stop : {StopReason::Error, StopReason::Aborted}) {
    std::vector<LlmMessage> in{UserMessage::text("go"), reply("anthropic", "claude", {call("a")}, stop), result("a")};
    auto out = transform::transform_messages_with_origins(in, target());
    // The reply at index 1 goes and nothing is made up for its call. The recorded result stays and
    // keeps its origin, 2, although it is now the second message.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].second.is<UserMessage>());
    EXPECT_EQ(out[1].first, 2u);
    EXPECT_EQ(out[1].second.get<ToolResultMessage>().tool_call_id, "a");
  }
}

TEST(TransformMessages, NormalizedIdsFollowIntoResults) {
  auto t = target();
  // Rewrites one id and passes others through, so the test sees both a changed and an unchanged
  // id.
  t.normalize_tool_call_id = [](std::string_view id) {
    return id == "call|1" ? std::string("call_1") : std::string(id);
  };
  // The reply comes from another provider, so its ids are normalized. A result refers to its call
  // by id, so it must change along with the call or the pair would come apart.
  std::vector<LlmMessage> in{reply("openai", "gpt", {call("call|1"), call("keep")}), result("call|1"), result("keep")};
  auto out = transform::transform_messages(in, t);
  ASSERT_EQ(out.size(), 3u);
  auto calls = out[0].get<AssistantMessage>().tool_calls();
  EXPECT_EQ(calls[0]->id, "call_1");
  EXPECT_EQ(calls[1]->id, "keep");
  EXPECT_EQ(out[1].get<ToolResultMessage>().tool_call_id, "call_1");
  EXPECT_EQ(out[2].get<ToolResultMessage>().tool_call_id, "keep");
  // The target's own calls are never rewritten.
  auto own = transform::transform_messages({reply("anthropic", "claude", {call("call|1")})}, t);
  EXPECT_EQ(own[0].get<AssistantMessage>().tool_calls()[0]->id, "call|1");
  EXPECT_TRUE(transform::transform_messages({}, t).empty());
}

}  // namespace
