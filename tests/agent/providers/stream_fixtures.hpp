// Helpers shared by the tests of the streaming model clients.
#pragma once

#include <fstream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "agent/agent_loop.hpp"
#include "agent/provider.hpp"
#include "agent/tool.hpp"
#include "platform/channel.hpp"
#include "support/async.hpp"

namespace tavrin_agent::provider {

// Readable failure messages for event comparisons.
inline void PrintTo(const AssistantEvent& e, std::ostream* os) {
  static const char* const kNames[] = {"Start", "TextStart", "TextDelta", "TextEnd", "ThinkingStart", "ThinkingDelta",
                                       "ThinkingEnd", "ThinkingSignature", "ToolCallStart", "ToolCallDelta",
                                       "ToolCallEnd", "ServerToolStart", "ServerToolEnd", "ProviderBlock", "Done",
                                       "Error"};
  *os << kNames[e.value.index()];
  std::visit(
      [os](const auto& v) {
        if constexpr (requires { v.index; }) *os << " " << v.index;
        if constexpr (requires { v.id; }) *os << " id=" << v.id;
        if constexpr (requires { v.name; }) *os << " name=" << v.name;
        if constexpr (requires { v.input; }) *os << " input=" << v.input;
        if constexpr (requires { v.summary; }) *os << " summary=" << v.summary;
        if constexpr (requires { v.delta; }) *os << " '" << v.delta << "'";
        if constexpr (requires { v.message; })
          *os << (v.kind == event::ErrorKind::Aborted ? " aborted '" : " '") << v.message << "'";
        if constexpr (requires { v.usage; })
          *os << " in=" << v.usage.input_tokens << " out=" << v.usage.output_tokens
              << " cache_read=" << v.usage.cache_read_tokens << " total=" << v.usage.total_tokens
              << " thinking=" << v.usage.thinking_tokens.value_or(0) << " cost=" << v.usage.cost.total
              << " stop=" << static_cast<int>(v.stop_reason);
      },
      e.value);
}

}  // namespace tavrin_agent::provider

namespace tavrin_test {

// A file below the test data directory.
inline std::string data_file(const std::string& path) {
  std::ifstream in(std::string(TAVRIN_TEST_DATA_DIR) + "/" + path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every event of one reply of `p`. With `cancel_at`, `token` is cancelled
// as soon as a text delta of exactly that text is in hand: a test of a
// stalled body cancels on what it received, not after a guessed while.
inline std::vector<tavrin_agent::provider::AssistantEvent> collect_reply(
    tavrin_agent::provider::Provider& p, tavrin_agent::provider::ModelRequest req,
    tavrin_platform::CancellationToken token = {}, std::optional<std::string> cancel_at = std::nullopt) {
  using tavrin_agent::provider::AssistantEvent;
  return run([&]() -> tavrin_platform::Task<std::vector<AssistantEvent>> {
    auto s = co_await p.stream(std::move(req), token);
    std::vector<AssistantEvent> out;
    while (auto e = co_await s.next()) {
      const auto* d = e->get_if<tavrin_agent::provider::event::TextDelta>();
      if (cancel_at && d && d->delta == *cancel_at) token.cancel();
      out.push_back(std::move(*e));
    }
    co_return out;
  }());
}

// A request of one user message, "hi".
inline tavrin_agent::provider::ModelRequest simple_request() {
  tavrin_agent::provider::ModelRequest r;
  r.messages.push_back(tavrin_agent::types::UserMessage::text("hi"));
  return r;
}

// A tool that answers "echo: {text}".
class EchoTool : public tavrin_agent::tool::Tool {
 public:
  std::string name() const override { return "echo"; }
  std::string description() const override { return "Echoes"; }
  tavrin_platform::Json parameters() const override {
    return tavrin_platform::Json{
        {"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}, {"required", {"text"}}};
  }
  tavrin_platform::Task<tavrin_agent::tool::ToolOutcome> execute(std::string, tavrin_platform::Json args,
                                                                 tavrin_platform::CancellationToken,
                                                                 tavrin_agent::tool::OnUpdate) const override {
    co_return tavrin_agent::tool::ToolResult::text("echo: " + args.value("text", ""));
  }
};

// Runs the agent loop on "say hello" with the echo tool against `p`, whose
// server is scripted to call echo with {"text":"hello"} and then answer
// "done"; checks the three messages the loop adds.
inline void expect_echo_round_trip(std::shared_ptr<tavrin_agent::provider::Provider> p) {
  using namespace tavrin_agent;
  using namespace tavrin_agent::types;
  agent_loop::AgentLoopConfig config;
  config.provider = std::move(p);
  agent_loop::AgentContext ctx;
  ctx.messages.push_back(UserMessage::text("say hello"));
  ctx.tools.push_back(std::make_shared<EchoTool>());
  auto result = run([&]() -> tavrin_platform::Task<std::vector<AgentMessage>> {
    auto ch = tavrin_platform::unbounded_channel<agent_loop::AgentEvent>();
    auto r = co_await agent_loop::run_agent_loop_continue(ctx, config, ch.first, {});
    std::vector<AgentMessage> added;
    if (r.ok()) added = std::move(r.value());
    co_return added;
  }());
  ASSERT_EQ(result.size(), 3u);
  const auto& call = result[0].get<AssistantMessage>();
  ASSERT_EQ(call.tool_calls().size(), 1u);
  EXPECT_EQ(call.tool_calls()[0]->arguments, (tavrin_platform::Json{{"text", "hello"}}));
  EXPECT_EQ(result[1].get<ToolResultMessage>().content, (std::vector<ContentPart>{ContentPart::text("echo: hello")}));
  EXPECT_EQ(result[2].get<AssistantMessage>().text(), "done");
}

}  // namespace tavrin_test
