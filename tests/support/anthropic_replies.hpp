// Recorded replies of the Anthropic Messages protocol for the loopback
// provider: streamed text deltas, tool calls, a stream that stops short
// and the error the API gives for a prompt over the context window.
#pragma once

#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/test_http_server.hpp"

namespace tavrin_test {

struct ToolUse {
  std::string name;
  tavrin_platform::Json input;
};

inline std::string sse_event(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// The events of one reply: its text in `deltas`, then the tool calls; the
// closing events only when `finished`.
inline std::vector<std::string> anthropic_events(const std::vector<std::string>& deltas,
                                                 const std::vector<ToolUse>& tools = {}, bool finished = true) {
  using tavrin_platform::Json;
  std::vector<std::string> ev;
  ev.push_back(sse_event("message_start",
                         R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}}})"));
  ev.push_back(sse_event("content_block_start",
                         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  for (const auto& d : deltas) {
    ev.push_back(sse_event("content_block_delta",
                           R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                               Json(d).dump() + "}}"));
  }
  if (!finished) return ev;
  ev.push_back(sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto index = std::to_string(i + 1);
    ev.push_back(sse_event("content_block_start",
                           R"({"type":"content_block_start","index":)" + index +
                               R"(,"content_block":{"type":"tool_use","id":"toolu_)" + index + R"(","name":)" +
                               Json(tools[i].name).dump() + R"(,"input":{}}})"));
    ev.push_back(sse_event("content_block_delta",
                           R"({"type":"content_block_delta","index":)" + index +
                               R"(,"delta":{"type":"input_json_delta","partial_json":)" +
                               Json(tools[i].input.dump()).dump() + "}}"));
    ev.push_back(sse_event("content_block_stop", R"({"type":"content_block_stop","index":)" + index + "}"));
  }
  const std::string stop = tools.empty() ? "end_turn" : "tool_use";
  ev.push_back(sse_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + stop +
                                              R"(","stop_sequence":null},"usage":{"output_tokens":7}})"));
  ev.push_back(sse_event("message_stop", R"({"type":"message_stop"})"));
  return ev;
}

// One whole reply: a text and the tool calls.
inline ScriptedResponse anthropic_reply(const std::string& text, const std::vector<ToolUse>& tools = {}) {
  return ScriptedResponse::sse(anthropic_events({text}, tools));
}

inline ScriptedResponse anthropic_bash(const std::string& text, const std::string& command) {
  return anthropic_reply(text, {ToolUse{"bash", tavrin_platform::Json{{"command", command}, {"description", "Runs it"}}}});
}

// The start of a reply that never ends: the text so far, then nothing.
inline ScriptedResponse anthropic_stalled(const std::string& text) {
  auto r = ScriptedResponse::sse(anthropic_events({text}, {}, false));
  r.stall_after_body = true;
  return r;
}

// What the API answers for a prompt larger than the model's window.
inline ScriptedResponse anthropic_prompt_too_long() {
  return ScriptedResponse::json(
      400, R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long: 212345 tokens > 200000 maximum"}})");
}

}  // namespace tavrin_test
