// Reading what an MCP server sends, apart from the transports that carry
// it: the lines of a standard output, the events of an HTTP answer and the
// answer to one request.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/sse.hpp"

namespace tavrin_platform::mcp {

// One JSON message per line, from bytes in whatever pieces they arrive. A
// line may end in "\r\n"; empty lines and lines that are not JSON (a
// server's stray prints) are skipped.
class JsonLines {
 public:
  // The messages of the lines `bytes` completes, in order. Once a line has
  // grown past the largest message, nothing more is read.
  std::vector<Json> push(std::string_view bytes);
  bool too_large() const { return too_large_; }

 private:
  std::string line_;
  bool too_large_ = false;
};

// The messages of an event stream: the data of each event that carries
// any, read as JSON (events that are not JSON are skipped).
class EventMessages {
 public:
  // The messages of the events `bytes` completes, in order. Throws McpError
  // once more than the largest message has arrived without completing one.
  std::vector<Json> push(std::string_view bytes);

 private:
  sse::SseParser parser_;
  std::size_t unparsed_ = 0;
};

// Whether `message` (or, for a batch, one of its members) answers the
// request with `id`.
bool answers(const Json& message, const Json& id);

// The `result` of an answer (null when it has none). Throws McpError with
// the server's message and code for an error answer.
Json answer_result(Json answer);

}  // namespace tavrin_platform::mcp
