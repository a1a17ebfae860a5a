// The server-sent-events parser over any body: the events of the body cut
// into pieces are those of the whole body at once.
#include "fuzz_support.hpp"
#include "platform/sse.hpp"

using tavrin_platform::sse::SseEvent;
using tavrin_platform::sse::SseParser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = tavrin_fuzz::text_of(data, size);
  SseParser whole;
  const std::vector<SseEvent> at_once = whole.push(body);
  SseParser cut;
  std::vector<SseEvent> piece_by_piece;
  for (auto piece : tavrin_fuzz::pieces(body)) {
    for (auto& e : cut.push(piece)) piece_by_piece.push_back(std::move(e));
  }
  tavrin_fuzz::require(piece_by_piece == at_once, "the events of the pieces are those of the whole body");
  return 0;
}
