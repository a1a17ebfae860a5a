#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "agent/agent_loop.hpp"
#include "agent/providers/openai_compat.hpp"
#include "platform/json.hpp"
#include "support/async.hpp"
#include "support/test_http_server.hpp"
#include "stream_fixtures.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin_agent;
using namespace tavrin_agent::types;
using provider::AssistantEvent;
using providers::openai_compat::OpenAiCompatProvider;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;
namespace ev = provider::event;

std::string compat_fixture(const std::string& name) { return tavrin_test::data_file("openai_compat/" + name); }

std::vector<AssistantEvent> collect(OpenAiCompatProvider& p, provider::ModelRequest req, CancellationToken token = {}) {
  return tavrin_test::collect_reply(p, std::move(req), token);
}

using tavrin_test::simple_request;

TEST(OpenAiCompatBody, MessagesToolsAndOptions) {
  OpenAiCompatProvider p("acme", "http://h/v1//", "k", "m1");
  EXPECT_EQ(p.base_url, "http://h/v1");
  p.supports_images_ = true;
  provider::ModelRequest r;
  r.system_prompt = "\nsys";
  r.messages.push_back(UserMessage{{ContentPart::text("a"), ContentPart::text("b")}, 1});
  r.messages.push_back(UserMessage{{ContentPart::text("a"), ContentPart::image("QUJD", "image/png")}, 1});
  auto a = AssistantMessage::empty("acme", "m1");
  a.parts = {ThinkingPart{"hmm", std::nullopt}, ToolCall{"c1", "read", Json{{"path", "x"}, {"a", 1}}}};
  a.stop_reason = StopReason::ToolUse;
  r.messages.push_back(a);
  ToolResultMessage tr;
  tr.tool_call_id = "c1";
  tr.tool_name = "read";
  tr.content = {ContentPart::image("QUJD", "image/png")};
  r.messages.push_back(tr);
  r.tools.push_back(provider::ToolSpec{"read", "Reads", Json{{"type", "object"}}});
  r.max_tokens = 64;
  r.options.session_id = "s1";
  const std::string want =
      R"({"max_tokens":64,"messages":[{"content":"\nsys","role":"system"},{"content":"a\nb","role":"user"},)"
      R"({"content":[{"text":"a","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"},)"
      R"({"content":null,"role":"assistant","tool_calls":[{"function":{"arguments":"{\"a\":1,\"path\":\"x\"}","name":"read"},"id":"c1","type":"function"}]},)"
      R"J({"content":"(see attached image)","role":"tool","tool_call_id":"c1"},)J"
      R"({"content":[{"text":"Images from the read tool result:","type":"text"},{"image_url":{"url":"data:image/png;base64,QUJD"},"type":"image_url"}],"role":"user"}],)"
      R"("model":"m1","prompt_cache_key":"s1","stream":true,"stream_options":{"include_usage":true},)"
      R"("tools":[{"function":{"description":"Reads","name":"read","parameters":{"type":"object"}},"type":"function"}]})";
  EXPECT_EQ(tavrin_platform::to_compact(p.body(r)), want);

  provider::ModelRequest bare;
  bare.system_prompt = "  \n";
  ToolResultMessage empty;
  empty.tool_call_id = "x";
  bare.messages.push_back(empty);
  EXPECT_EQ(tavrin_platform::to_compact(p.body(bare)),
            R"J({"messages":[{"content":"(no tool output)","role":"tool","tool_call_id":"x"}],"model":"m1","stream":true,"stream_options":{"include_usage":true}})J");
}

TEST(OpenAiCompatBody, ReasoningEffortFollowsTheCatalogue) {
  OpenAiCompatProvider p("acme", "http://h", "k", "m1");
  models::ModelInfo info;
  struct Case {
    ThinkingLevel level;
    std::vector<ThinkingLevel> levels;
    bool with_info;
    std::optional<std::string> want;
  };
  using L = ThinkingLevel;
  const Case cases[] = {
      {L::XHigh, {L::Minimal, L::Low, L::Medium, L::High}, true, "high"},
      {L::XHigh, {L::Minimal, L::Low}, true, "low"},
      {L::XHigh, {}, false, "high"},
      {L::Off, {L::Low, L::High}, true, "low"},
      {L::Off, {}, false, std::nullopt},
      {L::Medium, {}, true, std::nullopt},
      {L::Minimal, {L::Minimal}, true, "minimal"},
  };
  for (const auto& c : cases) {
    info.thinking_levels = c.levels;
    p.model_info_ = c.with_info ? &info : nullptr;
    p.thinking = c.level;
    auto body = p.body(simple_request());
    if (c.want)
      EXPECT_EQ(body.value("reasoning_effort", ""), *c.want);
    else
      EXPECT_FALSE(body.contains("reasoning_effort"));
  }
}

TEST(OpenAiCompatStream, BodiesAndTheirEndings) {
  struct Case {
    std::string name;
    std::vector<std::string> events;
    std::vector<AssistantEvent> want;
  };
  const Case cases[] = {
      {"plain stop with usage and a late chunk after the marker",
       {R"(data: {"choices":[{"delta":{"content":"ok"},"finish_reason":null}]})" "\n\n",
        R"(data: [DONE])" "\n\n",
        R"(data: {"choices":[{"delta":{},"finish_reason":"content_filter"}],"usage":{"prompt_tokens":10,"prompt_cache_hit_tokens":40,"prompt_tokens_details":{"cached_tokens":3}}})" "\n\n"},
       {ev::Start{}, ev::TextStart{0}, ev::TextDelta{0, "ok"}, ev::TextEnd{0},
        ev::Done{Usage{0, 0, 40, 0, 0, std::nullopt, {}}, StopReason::Stop}}},
      {"error chunk with a string error",
       {R"(data: {"choices":[{"delta":{"content":"x"}}]})" "\n\n", R"(data: {"error":"boom"})" "\n\n"},
       {ev::Start{}, ev::TextStart{0}, ev::TextDelta{0, "x"}, AssistantEvent::error("Provider error")}},
      {"error chunk with a message",
       {R"(data: {"error":{"message":"bad things"}})" "\n\n"},
       {ev::Start{}, AssistantEvent::error("bad things")}},
      {"length",
       {R"(data: {"choices":[{"delta":{"reasoning":"r"},"finish_reason":"length"}]})" "\n\n"},
       {ev::Start{}, ev::ThinkingStart{0}, ev::ThinkingDelta{0, "r"}, ev::ThinkingEnd{0},
        ev::Done{Usage{}, StopReason::Length}}},
      {"cut before any ending",
       {compat_fixture("cut_off.sse")},
       {ev::Start{}, ev::TextStart{0}, ev::TextDelta{0, "Hi"}, ev::TextEnd{0}, ev::ToolCallStart{1, "t1", "write"},
        ev::ToolCallDelta{1, "{\"content\":\"half"},
        AssistantEvent::error("The stream ended without a finish reason; the reply is incomplete.")}},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    server.on("/chat/completions", ScriptedResponse::sse(c.events));
    OpenAiCompatProvider p("acme", server.base_url(), "k", "m1");
    EXPECT_EQ(collect(p, simple_request()), c.want) << c.name;
  }
}

TEST(OpenAiCompatStream, FailuresAndCancellation) {
  {
    TestHttpServer server;
    server.enqueue(ScriptedResponse::json(401, R"({"error":{"message":"Invalid key sk-secret?"}})"));
    OpenAiCompatProvider p("acme", server.base_url(), "sk-secret", "m1");
    auto events = collect(p, simple_request());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], AssistantEvent::error("401 Unauthorized: Invalid key sk-secret?"));
  }
  {
    TestHttpServer server;
    auto r = ScriptedResponse::sse({R"(data: {"choices":[{"delta":{"content":"partial"}}]})" "\n\n"});
    r.stall_after_body = true;
    server.enqueue(r);
    OpenAiCompatProvider p("acme", server.base_url(), "k", "m1");
    // The body never goes on: the cancel, made once the partial text is in
    // hand, is all that can end the reply.
    CancellationToken token;
    auto events = tavrin_test::collect_reply(p, simple_request(), token, "partial");
    const std::vector<AssistantEvent> want{ev::Start{}, ev::TextStart{0}, ev::TextDelta{0, "partial"},
                                           AssistantEvent::aborted()};
    EXPECT_EQ(events, want);
  }
  {
    TestHttpServer server;
    auto r = ScriptedResponse::sse({R"(data: {"choices":[{"delta":{"content":"p"}}]})" "\n\n"});
    r.cut_after_body = true;
    server.enqueue(r);
    OpenAiCompatProvider p("acme", server.base_url(), "k", "m1");
    auto events = collect(p, simple_request());
    ASSERT_EQ(events.size(), 4u);
    const auto* err = events.back().get_if<ev::Error>();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message.rfind("Stream failed: ", 0), 0u) << err->message;
  }
}

}  // namespace
