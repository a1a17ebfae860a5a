// Incremental server-sent-events parser: byte chunks of a streamed
// response body in, completed events out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_agent::sse {

struct SseEvent {
  std::optional<std::string> event;  // the block's last "event" line
  std::string data;                  // its "data" lines joined with "\n"
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

class SseParser {
 public:
  // Appends `bytes` and returns the events they complete, in order.
  std::vector<SseEvent> push(std::string_view bytes);

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet consumed
  std::size_t scanned_ = 0;  // positions before this hold no boundary
};

}  // namespace tavrin_agent::sse
