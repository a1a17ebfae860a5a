// The agent loop running one tool call end to end, the same case for every
// client that speaks a streaming chat protocol of its own: the server calls
// echo with {"text":"hello"}, then answers "done"; the second request must
// carry the call and its result in the client's own message shapes.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/providers/anthropic.hpp"
#include "agent/providers/openai_compat.hpp"
#include "platform/json.hpp"
#include "stream_fixtures.hpp"
#include "support/test_http_server.hpp"

namespace {

using tavrin_platform::Json;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

// The blank line ends a server-sent event; without it the data would run on into the next one.
std::string round_trip_event(const std::string& data) { return "data: " + data + "\n\n"; }

// One client's script and expectations. The scripted answers and the checks are both in that
// client's wire format, so a new client needs a new entry in the table but no new test body.
struct RoundTripCase {
  std::string name;
  ScriptedResponse tool_call;  // the first answer: the echo call
  ScriptedResponse done;       // the second: the text "done"
  // A factory rather than a ready client, because the base URL is known only once the test has
  // started its server.
  std::function<std::shared_ptr<tavrin_agent::provider::Provider>(const std::string& base_url)> make;
  // What the second request's "messages" must hold at the call and the result.
  std::function<void(const Json& messages)> check_second;
};

std::vector<RoundTripCase> round_trip_cases() {
  std::vector<RoundTripCase> cases;
  // The arguments arrive in two pieces, {"text": and "hello"}, neither of which is valid JSON
  // alone. The client has to join them before parsing, or echo would not receive its text.
  cases.push_back(RoundTripCase{
      "Anthropic",
      ScriptedResponse::sse({
          round_trip_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_9","name":"echo","input":{}}})"),
          round_trip_event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"text\":"}})"),
          round_trip_event(R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"\"hello\"}"}})"),
          round_trip_event(R"({"type":"content_block_stop","index":0})"),
          round_trip_event(R"({"type":"message_delta","delta":{"stop_reason":"tool_use"}})"),
          round_trip_event(R"({"type":"message_stop"})")}),
      ScriptedResponse::sse({
          round_trip_event(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"done"}})"),
          round_trip_event(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"),
          round_trip_event(R"({"type":"message_stop"})")}),
      [](const std::string& base_url) {
        return std::make_shared<tavrin_agent::providers::anthropic::AnthropicProvider>("acme", base_url, "k", "m1");
      },
      [](const Json& msgs) {
        // Message 0 is the user's, 1 the assistant's call and 2 the tool result. The input must go
        // back as a parsed object, not as the text fragments that were streamed.
        EXPECT_EQ(msgs[1]["content"][0],
                  Json::parse(R"({"id":"toolu_9","input":{"text":"hello"},"name":"echo","type":"tool_use"})"));
        EXPECT_EQ(msgs[2]["content"][0]["content"], "echo: hello");
        // The result must name the id of the call it answers.
        EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "toolu_9");
      }});
  // The second fragment repeats only the index, not the id or name, so the client must match
  // fragments by index. The finish reason comes in the same chunk as the last fragment.
  cases.push_back(RoundTripCase{
      "OpenAiCompat",
      ScriptedResponse::sse({
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"echo","arguments":"{\"text\":"}}]}}]})" "\n\n",
          R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"hello\"}"}}]},"finish_reason":"tool_calls"}]})" "\n\n",
          "data: [DONE]\n\n"}),
      ScriptedResponse::sse({R"(data: {"choices":[{"delta":{"content":"done"},"finish_reason":"stop"}]})" "\n\n",
                             "data: [DONE]\n\n"}),
      [](const std::string& base_url) {
        return std::make_shared<tavrin_agent::providers::openai_compat::OpenAiCompatProvider>("acme", base_url, "k",
                                                                                             "m1");
      },
      [](const Json& msgs) {
        // Compares the whole message, so an additional field would fail the test too.
        EXPECT_EQ(msgs[2], (Json{{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "echo: hello"}}));
      }});
  return cases;
}

class ToolRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(ToolRoundTrip, AgentLoopRunsAToolCallEndToEnd) {
  const RoundTripCase& c = GetParam();
  TestHttpServer server;
  // The order matters: the first request must get the tool call and the second the final text.
  server.enqueue(c.tool_call);
  server.enqueue(c.done);
  tavrin_test::expect_echo_round_trip(c.make(server.base_url()));
  // A failed ASSERT inside the helper returns only from the helper, so this test would carry on.
  // This check keeps the access to requests()[1] in range.
  ASSERT_EQ(server.request_count(), 2u);
  auto second = tavrin_platform::parse_json(server.requests()[1].body);
  const auto& msgs = second["messages"];
  // User message, call and result. It also guards the fixed indexes used by check_second.
  ASSERT_EQ(msgs.size(), 3u);
  c.check_second(msgs);
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Clients, ToolRoundTrip, ::testing::ValuesIn(round_trip_cases()),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info) { return info.param.name; });

}  // namespace
