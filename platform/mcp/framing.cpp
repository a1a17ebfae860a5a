/*
 * Turns the bytes a server sends into JSON messages and reads the answer to a request out of them.
 * The line reader and the event reader both keep an unfinished message between calls, so one
 * reader has to be given the chunks of a single stream in order. Input that is not JSON is logged
 * and skipped, while oversized input stops the line reader through a flag and makes the event
 * reader throw.
 */
#include "platform/mcp/framing.hpp"

#include "platform/log.hpp"
#include "platform/mcp/jsonrpc.hpp"

namespace tavrin_platform::mcp {

namespace {
constexpr std::string_view kFramingLog = "tavrin::plugins::mcp";
}  // namespace

std::vector<Json> JsonLines::push(std::string_view chunk) {
  std::vector<Json> out;
  while (!too_large_ && !chunk.empty()) {
    auto nl = chunk.find('\n');
    // Without a newline `nl` is npos and the whole chunk is kept for the next call. Given `{"a"`
    // and then `:1}\n{`, the first call returns nothing, the second returns {"a":1} and leaves `{`
    // waiting.
    line_.append(chunk.substr(0, nl));
    if (line_.size() > kMaxMessageBytes) {
      too_large_ = true;
      line_.clear();
      break;
    }
    if (nl == std::string_view::npos) break;
    chunk.remove_prefix(nl + 1);
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (!line_.empty()) {
      Json message = try_parse_json(line_);
      if (message.is_discarded()) {
        log::debug(kFramingLog, "skipped a line from an MCP server that is not JSON");
      } else {
        out.push_back(std::move(message));
      }
    }
    line_.clear();
  }
  return out;
}

std::vector<Json> EventMessages::push(std::string_view bytes) {
  unparsed_ += bytes.size();
  auto events = parser_.push(bytes);
  if (!events.empty()) unparsed_ = 0;
  if (unparsed_ > kMaxMessageBytes) throw McpError("the server sent a message larger than 64 MiB");
  std::vector<Json> out;
  for (auto& e : events) {
    if (e.data.empty()) continue;  // priming events and keep-alives carry no message
    Json message = try_parse_json(e.data);
    if (message.is_discarded()) {
      log::debug(kFramingLog, "skipped an event from an MCP server that is not JSON");
      continue;
    }
    out.push_back(std::move(message));
  }
  return out;
}

bool answers(const Json& message, const Json& id) {
  if (message.is_array()) {
    for (const auto& m : message)
      if (answers(m, id)) return true;
    return false;
  }
  // A message with a method is the server's own request, whose id may happen to equal one of ours,
  // so it must not count as an answer.
  return message.is_object() && !message.contains("method") && message.contains("id") && message["id"] == id;
}

Json answer_result(Json answer) {
  if (auto err = answer.find("error"); err != answer.end()) {
    std::string text = "the server answered with an error";
    int code = 0;
    if (err->is_object()) {
      if (auto m = err->find("message"); m != err->end() && m->is_string()) text = m->get<std::string>();
      if (auto c = err->find("code"); c != err->end() && c->is_number_integer()) code = c->get<int>();
    }
    throw McpError(text, code);
  }
  auto result = answer.find("result");
  return result == answer.end() ? Json() : std::move(*result);
}

}  // namespace tavrin_platform::mcp
