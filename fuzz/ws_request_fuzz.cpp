// One frame of the app on the local WebSocket: a request reads with the id
// as sent, or gives the reader's description; the reply echoes the id.
#include "cli/ws/request.hpp"
#include "fuzz_support.hpp"

namespace ws = tavrin::ws;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  auto request = ws::parse_request(text);
  if (!request) {
    (void)ws::bad_request_text(request.message());
    return 0;
  }
  const auto reply = ws::reply_text(request->id_text, ws::Outcome(tavrin_platform::Json::object()));
  const auto parsed = tavrin_platform::try_parse_json(reply);
  tavrin_fuzz::require(parsed.is_object() && parsed["id"] == request->id, "the reply reads with the request's id");
  return 0;
}
