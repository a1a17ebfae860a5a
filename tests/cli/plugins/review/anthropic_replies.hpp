// Replies of the loopback model server in the Anthropic Messages protocol:
// a text, optionally followed by one tool call.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "support/test_http_server.hpp"

namespace tavrin_test {

// The blank line ends a server-sent event, so data has to be a single line. The callers below pass
// compact JSON, where a line break inside a string is escaped.
inline std::string sse_event(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

// Builds the whole stream in protocol order: message start, text block 0, the optional tool block
// 1, then the stop reason and the end. An empty text still produces its block, so the tool's index
// is 1 in either case.
inline ScriptedResponse model_reply(const std::string& text, const std::optional<std::string>& tool = std::nullopt,
                                    const tavrin_platform::Json& input = tavrin_platform::Json::object(),
                                    const std::string& call_id = "toolu_1") {
  using tavrin_platform::Json;
  std::vector<std::string> ev;
  ev.push_back(sse_event("message_start",
                         R"({"type":"message_start","message":{"id":"m","type":"message","role":"assistant","model":"claude-x","content":[],"stop_reason":null,"usage":{"input_tokens":12,"output_tokens":1}}})"));
  ev.push_back(sse_event("content_block_start",
                         R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"));
  // The text goes through Json so that quotes and line breaks in it are escaped before it is
  // spliced into the literal.
  ev.push_back(sse_event("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":)" +
                                                    Json(text).dump() + "}}"));
  ev.push_back(sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  std::string stop = "end_turn";
  if (tool) {
    stop = "tool_use";
    Json start = {{"type", "content_block_start"},
                  {"index", 1},
                  {"content_block", {{"type", "tool_use"}, {"id", call_id}, {"name", *tool}, {"input", Json::object()}}}};
    ev.push_back(sse_event("content_block_start", start.dump()));
    // The block start carries an empty input and the arguments follow here. partial_json is a
    // string holding JSON, so the input is dumped twice: {"a":1} travels as "{\"a\":1}".
    Json delta = {{"type", "content_block_delta"},
                  {"index", 1},
                  {"delta", {{"type", "input_json_delta"}, {"partial_json", input.dump()}}}};
    ev.push_back(sse_event("content_block_delta", delta.dump()));
    ev.push_back(sse_event("content_block_stop", R"({"type":"content_block_stop","index":1})"));
  }
  // The stop reason has to agree with the blocks sent before it: tool_use after a tool call,
  // end_turn after text alone.
  ev.push_back(sse_event("message_delta", R"({"type":"message_delta","delta":{"stop_reason":")" + stop +
                                              R"(","stop_sequence":null},"usage":{"output_tokens":7}})"));
  ev.push_back(sse_event("message_stop", R"({"type":"message_stop"})"));
  return ScriptedResponse::sse(ev);
}

}  // namespace tavrin_test
