// One request of the app on the local WebSocket and the texts sent back:
// the reply to a request, the answer to a frame that is not a request, and
// the frame of the "snapshot" event.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/ws/backend.hpp"
#include "platform/record.hpp"

namespace tavrin::ws {

struct Request {
  Json id;  // any value, null included
  // The id as the request wrote it, white space outside strings removed:
  // what the reply echoes, so "-0" or 18446744073709551616 come back
  // as they were sent.
  std::string id_text;
  std::string method;
  std::optional<Json> params;  // null reads as absent

  static const tavrin_platform::record::Spec<Request>& record_spec();
};

// The request, or the reader's description of what is wrong with the text
// (a duplicate or missing "id" or "method", a "method" that is not a
// string, text that is not one JSON object, nesting deeper than 128).
tavrin_platform::Result<Request> parse_request(std::string_view text);

// {"id":...,"result":...} or {"error":{"message":...},"id":...}, compact;
// `id_text` is the id's JSON text. An error's text past its first 1024
// characters is cut and ends in "…".
std::string reply_text(std::string_view id_text, const Outcome& outcome);
// The same reply around a result already written as text (framed in its
// own room, which a picture of megabytes has to spare).
std::string reply_text(std::string_view id_text, tavrin_platform::Result<std::string> result_text);
// {"error":{"message":"bad request: {}"},"id":null}.
std::string bad_request_text(std::string_view problem);
// {"event":"snapshot","data":...}.
std::string snapshot_text(const Json& snapshot);
// The same frame around the picture's text, which `append_data` appends.
std::string snapshot_text(const std::function<void(std::string&)>& append_data);

}  // namespace tavrin::ws
