// One request of the app on the local WebSocket and the texts sent back:
// the reply to a request, the answer to a frame that is not a request, and
// the frame of the "snapshot" event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/ws/backend.hpp"
#include "platform/record.hpp"

namespace tavrin::ws {

struct Request {
  Json id;  // any value, null included; echoed unchanged
  std::string method;
  std::optional<Json> params;  // null reads as absent

  static const tavrin_platform::record::Spec<Request>& record_spec();
};

// The request, or the reader's description of what is wrong with the text
// (a duplicate or missing "id" or "method", a "method" that is not a
// string, text that is not one JSON object, nesting deeper than 128).
tavrin_platform::Result<Request> parse_request(std::string_view text);

// {"id":...,"result":...} or {"error":{"message":...},"id":...}, compact.
std::string reply_text(const Json& id, const Outcome& outcome);
// {"error":{"message":"bad request: {}"},"id":null}.
std::string bad_request_text(std::string_view problem);
// {"event":"snapshot","data":...}.
std::string snapshot_text(const Json& snapshot);

}  // namespace tavrin::ws
