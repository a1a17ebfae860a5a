// The event stream read the plain way, as an oracle for the parser: the
// whole stream at once, text first, then blocks, then lines, each step by
// the format's rules and nothing else. The parser fed any cutting of a
// stream must have given, after each push, the events of the bytes so far.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sse.hpp"
#include "support/reference_utf8.hpp"

namespace tavrin_test {

// The events of the complete blocks of `stream`; a block still open at its
// end gives none.
inline std::vector<tavrin_platform::sse::SseEvent> reference_sse_events(std::string_view stream) {
  // Blocks are cut only at line feeds, so decoding the whole stream first
  // reads every block's characters as decoding each block would.
  const std::string text = reference_lossy_utf8(stream);
  std::vector<tavrin_platform::sse::SseEvent> events;
  std::size_t at = 0;
  for (;;) {
    // A block ends at the first blank line: "\n\n", or "\r\n\r\n".
    const std::size_t lf = text.find("\n\n", at), crlf = text.find("\r\n\r\n", at);
    if (lf == std::string::npos && crlf == std::string::npos) break;
    const bool by_crlf = crlf < lf;
    const std::size_t end = by_crlf ? crlf : lf;
    const std::string block = text.substr(at, end - at);
    at = end + (by_crlf ? 4 : 2);

    // Its lines end at "\n" (a CR before it goes with it); one more CR at
    // the end of a line is dropped, the last line's included.
    std::vector<std::string> lines;
    std::string line;
    for (const char c : block) {
      if (c != '\n') {
        line.push_back(c);
        continue;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);

    std::optional<std::string> event;
    std::optional<std::string> data;
    for (const std::string& l : lines) {
      if (l.empty() || l[0] == ':') continue;
      const std::size_t colon = l.find(':');
      const std::string name = l.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : l.substr(colon + 1);
      if (!value.empty() && value[0] == ' ') value.erase(0, 1);
      if (name == "event") event = value;
      if (name == "data") data = data ? *data + "\n" + value : value;
    }
    if (event || data) events.push_back({event, data.value_or("")});
  }
  return events;
}

}  // namespace tavrin_test
