// A recorded stream replayed whole and in random chunks gives the same
// events, the same case for every client that streams a chat protocol of
// its own with request hooks: the hooks' key is sent, their status seen,
// and the request is the client's own body with the hooks' changes.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/providers/anthropic.hpp"
#include "agent/providers/openai_compat.hpp"
#include "platform/json.hpp"
#include "stream_fixtures.hpp"
#include "support/test_http_server.hpp"
#include "platform/version.hpp"

namespace {

using namespace tavrin_agent;
using namespace tavrin_agent::types;
using provider::AssistantEvent;
using providers::anthropic::AnthropicProvider;
using providers::openai_compat::OpenAiCompatProvider;
using tavrin_platform::Json;
using tavrin_platform::Task;
using tavrin_platform::to_compact;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;
using tavrin_test::simple_request;
namespace ev = provider::event;

// Hooks that give a key, may add "metadata" to the body, and keep the
// answer's status.
class ReplayHooks : public request::RequestHooks {
 public:
  ReplayHooks(std::string key, std::optional<Json> metadata) : key_(std::move(key)), metadata_(std::move(metadata)) {}
  Task<std::optional<std::string>> api_key() override { co_return key_; }
  void on_request(Json& body) override {
    if (metadata_) body["metadata"] = *metadata_;
  }
  void on_response(const request::ResponseInfo& info) override { status = info.status; }
  std::uint16_t status = 0;

 private:
  std::string key_;
  std::optional<Json> metadata_;
};

struct ReplayCase {
  std::string name;
  std::string fixture;  // under the test data folder
  std::string path;     // where the client posts
  std::function<std::unique_ptr<provider::Provider>(TestHttpServer& server)> make;
  std::string hook_key;
  std::optional<Json> hook_metadata;
  std::vector<AssistantEvent> want;
  // The client's own headers and the body it sent.
  std::function<void(const tavrin_test::RecordedRequest& recorded, provider::Provider& client)> check;
};

std::vector<ReplayCase> replay_cases() {
  std::vector<ReplayCase> cases;
  cases.push_back(ReplayCase{
      "Anthropic",
      "anthropic/thinking_text_tool.sse",
      "/v1/messages",
      [](TestHttpServer& server) {
        return std::make_unique<AnthropicProvider>("acme", server.base_url() + "/", "sk-ant-secret", "m1");
      },
      "sk-ant-hook",
      Json{{"user_id", "hooked"}},
      {
          ev::Start{},
          ev::ThinkingStart{0},
          ev::ThinkingDelta{0, "Let me "},
          ev::ThinkingDelta{0, "look."},
          ev::ThinkingSignature{0, "EqQBCkYsig=="},
          ev::ThinkingEnd{0},
          ev::TextStart{1},
          ev::TextDelta{1, "Reading "},
          ev::TextDelta{1, "é"},
          ev::TextEnd{1},
          ev::ToolCallStart{2, "toolu_01", "read"},
          ev::ToolCallDelta{2, "{\"path\":"},
          ev::ToolCallDelta{2, "\"a.txt\"}"},
          ev::ToolCallEnd{2},
          ev::Done{Usage{10, 5, 100, 0, 115, std::nullopt, {}}, StopReason::ToolUse},
      },
      [](const tavrin_test::RecordedRequest& recorded, provider::Provider& client) {
        EXPECT_EQ(recorded.header("x-api-key"), "sk-ant-hook");
        EXPECT_EQ(recorded.header("anthropic-version"), "2023-06-01");
        EXPECT_EQ(recorded.header("accept"), "text/event-stream");
        EXPECT_FALSE(recorded.header("authorization"));
        for (const auto& h : recorded.headers) {
          std::string name = h.first;
          for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          EXPECT_TRUE(name == "host" || name == "x-api-key" || name == "anthropic-version" || name == "accept" ||
                      name == "user-agent" || name == "x-extra" || name == "content-type" ||
                      name == "content-length")
              << "unexpected header " << h.first;
        }
        auto sent = dynamic_cast<AnthropicProvider&>(client).body(simple_request());
        sent["metadata"] = Json{{"user_id", "hooked"}};
        EXPECT_EQ(recorded.body, to_compact(sent));
      }});
  cases.push_back(ReplayCase{
      "OpenAiCompat",
      "openai_compat/reasoning_text_tools.sse",
      "/v1/chat/completions",
      [](TestHttpServer& server) {
        return std::make_unique<OpenAiCompatProvider>("acme", server.url("/v1/"), "sk-secret", "m1");
      },
      "sk-hook",
      std::nullopt,
      {
          ev::Start{},
          ev::ThinkingStart{0},
          ev::ThinkingDelta{0, "Let me "},
          ev::ThinkingDelta{0, "look."},
          ev::ThinkingEnd{0},
          ev::TextStart{1},
          ev::TextDelta{1, "Reading é"},
          ev::TextEnd{1},
          ev::ToolCallStart{2, "call_a", "read"},
          ev::ToolCallDelta{2, "{\"path\":"},
          ev::ToolCallStart{3, "call_1", "ls"},
          ev::ToolCallDelta{2, "\"a.txt\"}"},
          ev::ToolCallEnd{2},
          ev::ToolCallEnd{3},
          ev::Done{Usage{70, 20, 30, 0, 120, 5, {}}, StopReason::ToolUse},
      },
      [](const tavrin_test::RecordedRequest& recorded, provider::Provider& client) {
        EXPECT_EQ(recorded.header("authorization"), "Bearer sk-hook");
        EXPECT_EQ(recorded.body,
                  tavrin_platform::to_compact(dynamic_cast<OpenAiCompatProvider&>(client).body(simple_request())));
      }});
  return cases;
}

class ChunkedReplay : public ::testing::TestWithParam<ReplayCase> {};

TEST_P(ChunkedReplay, ReplayGivesTheSameEventsWhateverTheChunking) {
  const ReplayCase& c = GetParam();
  const std::string body = tavrin_test::data_file(c.fixture);
  ASSERT_FALSE(body.empty());
  for (std::uint32_t seed = 0; seed < 6; ++seed) {
    TestHttpServer server;
    auto r = ScriptedResponse::sse({body});
    if (seed > 0) r.split_randomly(seed, 1, 7);
    server.on(c.path, r);
    auto client = c.make(server);
    auto hooks = std::make_shared<ReplayHooks>(c.hook_key, c.hook_metadata);
    auto req = simple_request();
    req.options.hooks = hooks;
    req.options.headers["X-Extra"] = "1";
    EXPECT_EQ(tavrin_test::collect_reply(*client, req), c.want) << "seed " << seed;
    EXPECT_EQ(hooks->status, 200);
    auto recorded = server.requests().at(0);
    EXPECT_EQ(recorded.method, "POST");
    EXPECT_EQ(recorded.target, c.path);
    EXPECT_EQ(recorded.header("user-agent"), "tavrin-agent/" TAVRIN_VERSION);
    EXPECT_EQ(recorded.header("content-type"), "application/json");
    EXPECT_EQ(recorded.header("x-extra"), "1");
    c.check(recorded, *client);
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, ChunkedReplay, ::testing::ValuesIn(replay_cases()),
                         [](const ::testing::TestParamInfo<ReplayCase>& info) { return info.param.name; });

}  // namespace
