/*
 * Drives the API-key client for the Responses protocol and compares what it sends and what it
 * yields with exact values. Tests that need a reply script a test server first, build the provider
 * on that server's URL, and let collect_reply run one request and gather its events. The body and
 * reasoning tests call body() directly and need no server. Recorded requests show the headers, the
 * bytes sent and how many attempts were made.
 */
#include "agent/providers/openai_responses.hpp"

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "stream_fixtures.hpp"
#include "support/test_http_server.hpp"
#include "platform/version.hpp"

namespace {

using namespace tavrin_agent;
using namespace tavrin_agent::types;
using provider::AssistantEvent;
using providers::openai_responses::OpenAiResponsesProvider;
using tavrin_platform::Json;
using tavrin_platform::Task;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;
namespace ev = provider::event;

using tavrin_test::simple_request;

// The shortest stream that ends a reply normally. It carries no usage, so the Done event is
// expected to hold an empty Usage, and the blank line is what completes the server-sent event.
std::string completed_sse() {
  return R"(data: {"type":"response.completed","response":{"status":"completed"}})"
         "\n\n";
}

// Covers three points of one exchange: the key before sending, the body before it is serialised,
// and the status once a response arrives.
class Hooks : public request::RequestHooks {
 public:
  Task<std::optional<std::string>> api_key() override { co_return std::string("sk-hook"); }
  void on_request(Json& body) override { body["metadata"] = Json{{"from", "hook"}}; }
  void on_response(const request::ResponseInfo& info) override { status = info.status; }
  // Stays 0 until a response arrives, so a later 200 proves that on_response ran.
  std::uint16_t status = 0;
};

TEST(OpenAiResponsesClient, ReplayInRandomChunksGivesTheExactEvents) {
  const std::string body = tavrin_test::data_file("responses/reasoning_search_tools.sse");
  ASSERT_FALSE(body.empty());
  const auto* info = models::find("opencode", "deepseek-v4.1-flash");
  ASSERT_NE(info, nullptr);
  // The 1000 input tokens are split into 200 uncached and 800 cached, so 200 + 300 + 800 gives the
  // total of 1300. The 120 reasoning tokens are part of the 300 output tokens and are not added
  // again.
  Usage usage{200, 300, 800, 0, 1300, 120, {}};
  info->cost(usage);
  // Thinking, text and tool calls share one running index, here 0 to 3. The server-side search is
  // keyed by its own id and takes no index, so the text after it is 1.
  const std::vector<AssistantEvent> want{
      ev::Start{},
      ev::ThinkingStart{0},
      ev::ThinkingDelta{0, "Thinking "},
      ev::ThinkingDelta{0, "hard."},
      ev::ThinkingEnd{0},
      ev::ServerToolStart{"ws_1", "web_search", "tavrin docs"},
      ev::ServerToolEnd{"ws_1", "web_search", "tavrin docs", "Searched the web for \u201ctavrin docs\u201d"},
      ev::TextStart{1},
      ev::TextDelta{1, "Found \u00e9"},
      ev::TextDelta{1, "it."},
      ev::TextEnd{1},
      ev::ToolCallStart{2, "call_a", "read"},
      ev::ToolCallDelta{2, "{\"path\":"},
      ev::ToolCallDelta{2, "\"a.txt\"}"},
      ev::ToolCallEnd{2},
      ev::ToolCallStart{3, "call_b", "ls"},
      ev::ToolCallDelta{3, "{}"},
      ev::ToolCallEnd{3},
      ev::Done{usage, StopReason::ToolUse},
  };
  for (std::uint32_t seed = 0; seed < 8; ++seed) {
    TestHttpServer server;
    auto r = ScriptedResponse::sse({body});
    if (seed > 0) r.split_randomly(seed, 1, seed < 4 ? 5 : 40);
    server.on("/v1/responses", r);
    // The trailing slashes must be trimmed before "/responses" is appended, or the request would
    // miss the route registered above.
    OpenAiResponsesProvider p("opencode", server.url("/v1///"), "sk-secret", "deepseek-v4.1-flash");
    auto events = tavrin_test::collect_reply(p, simple_request());
    EXPECT_EQ(events, want) << "seed " << seed;

    // The reply folds into a message with both calls' arguments parsed.
    provider::AssistantAccumulator acc("opencode", "deepseek-v4.1-flash");
    for (const auto& e : events) acc.apply(e);
    // finish is called on an rvalue and uses up the accumulator, so it has to follow the last
    // apply.
    auto msg = std::move(acc).finish(false);
    ASSERT_EQ(msg.tool_calls().size(), 2u);
    // The two argument deltas are not valid JSON on their own; they parse only once joined.
    EXPECT_EQ(msg.tool_calls()[0]->arguments, (Json{{"path", "a.txt"}}));
    EXPECT_EQ(msg.text(), "Found \u00e9it.");
    EXPECT_EQ(msg.stop_reason, StopReason::ToolUse);
  }
}

TEST(OpenAiResponsesClient, RequestHeadersAndBody) {
  TestHttpServer server;
  server.on("/responses", ScriptedResponse::sse({completed_sse()}));
  OpenAiResponsesProvider p("acme", server.base_url() + "/", "sk-config", "m1");
  auto hooks = std::make_shared<Hooks>();
  auto req = simple_request();
  // The request shares ownership of the hooks, so the test can still read the status after the
  // reply.
  req.options.hooks = hooks;
  req.options.session_id = "sess-1";
  req.options.headers["X-Extra"] = "1";
  req.max_tokens = 512;
  req.tools.push_back(provider::ToolSpec{"read", "Reads", Json{{"type", "object"}}});
  EXPECT_EQ(tavrin_test::collect_reply(p, req),
            (std::vector<AssistantEvent>{ev::Start{}, ev::Done{Usage{}, StopReason::Stop}}));
  EXPECT_EQ(hooks->status, 200);
  const auto recorded = server.requests().at(0);
  EXPECT_EQ(recorded.method, "POST");
  EXPECT_EQ(recorded.target, "/responses");
  // The hook's key wins over "sk-config" from the constructor.
  EXPECT_EQ(recorded.header("authorization"), "Bearer sk-hook");
  EXPECT_EQ(recorded.header("accept"), "text/event-stream");
  EXPECT_EQ(recorded.header("user-agent"), "tavrin-agent/" TAVRIN_VERSION);
  EXPECT_EQ(recorded.header("x-session-affinity"), "sess-1");
  EXPECT_EQ(recorded.header("x-extra"), "1");
  EXPECT_EQ(recorded.header("content-type"), "application/json");
  // Compared as text, so key order counts: keys come out alphabetically, which puts the hook's
  // metadata between max_output_tokens and model. The session id is sent twice, as
  // prompt_cache_key here and as the affinity header above.
  EXPECT_EQ(recorded.body,
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"","max_output_tokens":512,"metadata":{"from":"hook"},"model":"m1",)"
            R"("parallel_tool_calls":true,"prompt_cache_key":"sess-1","store":false,"stream":true,"tool_choice":"auto",)"
            R"("tools":[{"description":"Reads","name":"read","parameters":{"type":"object"},"strict":false,"type":"function"}]})");
}

TEST(OpenAiResponsesClient, BodyWithoutToolsOrSession) {
  OpenAiResponsesProvider p("acme", "http://h", "k", "m1");
  auto req = simple_request();
  req.system_prompt = "  ";
  const Json body = p.body(req);
  // Unset options are left out of the body altogether, not sent as null or as an empty list.
  for (const char* key : {"tools", "tool_choice", "parallel_tool_calls", "prompt_cache_key", "max_output_tokens",
                          "reasoning"})
    EXPECT_FALSE(body.contains(key)) << key;
  // A blank system prompt is passed on untrimmed.
  EXPECT_EQ(body["instructions"], "  ");
}

TEST(OpenAiResponsesClient, ReasoningEffortFollowsTheCatalogue) {
  using L = ThinkingLevel;
  struct Case {
    std::string provider;
    std::string model;
    std::optional<L> level;
    std::optional<std::string> want;
  };
  // A listed model maps a level to an effort it offers, so Medium becomes "high" for the first
  // one, and may yield none, as for "big-pickle". An unlisted model gets the level's own name,
  // except that Off and no level send nothing.
  const Case cases[] = {
      {"opencode", "deepseek-v4.1-flash", L::Medium, "high"},
      {"opencode", "deepseek-v4.1-flash", L::Off, "low"},
      {"opencode", "deepseek-v4.1-flash", L::XHigh, "max"},
      {"opencode", "gpt-5.6-terra", L::Off, std::nullopt},
      {"opencode", "gpt-5.6-terra", L::XHigh, "xhigh"},
      {"opencode", "big-pickle", L::High, std::nullopt},
      {"acme", "unlisted", L::Minimal, "minimal"},
      {"acme", "unlisted", L::Max, "max"},
      {"acme", "unlisted", L::Off, std::nullopt},
      {"acme", "unlisted", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    OpenAiResponsesProvider p(c.provider, "http://h", "k", c.model);
    p.thinking = c.level;
    const Json body = p.body(simple_request());
    if (c.want)
      EXPECT_EQ(body["reasoning"], (Json{{"effort", *c.want}})) << c.model;
    else
      EXPECT_FALSE(body.contains("reasoning")) << c.model;
  }
  OpenAiResponsesProvider unlisted("acme", "http://h", "k", "unlisted");
  EXPECT_EQ(unlisted.model_info(), nullptr);
  // Without a catalogue entry images are assumed to work; a listed model can rule them out, as the
  // next check shows.
  EXPECT_TRUE(unlisted.supports_images());
  EXPECT_FALSE(OpenAiResponsesProvider("opencode", "http://h", "k", "big-pickle").supports_images());
}

TEST(OpenAiResponsesClient, AFailedAttemptSendsNothingAndTheRetryStreams) {
  TestHttpServer server;
  // Queued responses are used in order: the first attempt gets the 500 and the second gets the
  // stream. A single Start in the result shows that the failed attempt emitted nothing.
  server.enqueue(ScriptedResponse::json(500, R"({"error":{"message":"try later"}})"));
  server.enqueue(ScriptedResponse::sse({completed_sse()}));
  OpenAiResponsesProvider p("acme", server.base_url(), "k", "unlisted");
  EXPECT_EQ(tavrin_test::collect_reply(p, simple_request()),
            (std::vector<AssistantEvent>{ev::Start{}, ev::Done{Usage{}, StopReason::Stop}}));
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(OpenAiResponsesClient, ARefusedRequestIsTheOnlyEvent) {
  TestHttpServer server;
  server.enqueue(ScriptedResponse::json(401, R"({"error":{"message":"bad key"}})"));
  OpenAiResponsesProvider p("acme", server.base_url(), "sk-wrong", "m1");
  const auto events = tavrin_test::collect_reply(p, simple_request());
  // No Start comes before the error, because the stream never opened.
  ASSERT_EQ(events.size(), 1u);
  const auto* e = events[0].get_if<ev::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, ev::ErrorKind::Error);
  EXPECT_NE(e->message.find("401"), std::string::npos) << e->message;
  EXPECT_NE(e->message.find("bad key"), std::string::npos) << e->message;
  // The message must carry the status and the server's text but never the key.
  EXPECT_EQ(e->message.find("sk-wrong"), std::string::npos) << e->message;
  // One request means that a 401 is not retried, unlike the 500 above.
  EXPECT_EQ(server.request_count(), 1u);
}

}  // namespace
