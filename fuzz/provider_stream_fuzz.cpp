// A model provider's streamed reply, over any body, in each wire format the
// clients read (the first byte picks it): Anthropic Messages, chat
// completions, Responses. The events of the body cut into pieces are those
// of the whole body, and the reply they fold into is whole.
#include <variant>

#include "agent/provider.hpp"
#include "agent/providers/anthropic.hpp"
#include "agent/providers/openai_compat.hpp"
#include "agent/providers/responses.hpp"
#include "fuzz_support.hpp"
#include "platform/sse.hpp"

namespace providers = tavrin_agent::providers;
using tavrin_agent::provider::AssistantEvent;
using tavrin_platform::sse::SseParser;

namespace {

template <class State, class Finish>
std::vector<AssistantEvent> read_reply(const std::vector<std::string_view>& chunks, Finish finish) {
  State state;
  SseParser parser;
  std::vector<AssistantEvent> out;
  for (auto chunk : chunks) {
    for (const auto& event : parser.push(chunk)) {
      auto step = state.read(event);
      for (auto& e : step.events) out.push_back(std::move(e));
      if (step.stop) goto ended;
    }
  }
ended:
  for (auto& e : finish(state)) out.push_back(std::move(e));
  return out;
}

std::vector<AssistantEvent> read_reply(int format, const std::vector<std::string_view>& chunks) {
  switch (format) {
    case 0:
      return read_reply<providers::anthropic::MessagesState>(chunks, [](auto& s) { return s.finish(nullptr); });
    case 1:
      return read_reply<providers::openai_compat::StreamState>(chunks, [](auto& s) { return s.finish(nullptr); });
    default:
      return read_reply<providers::responses::ResponsesState>(chunks,
                                                              [](auto& s) { return s.finish("fuzz", nullptr); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int format = data[0] % 3;
  const auto body = tavrin_fuzz::text_of(data + 1, size - 1);
  const auto whole = read_reply(format, {body});
  const auto cut = read_reply(format, tavrin_fuzz::pieces(body));
  tavrin_fuzz::require(cut == whole, "the events of the pieces are those of the whole body");

  tavrin_fuzz::require(!whole.empty(), "every reply ends with an event");
  tavrin_agent::provider::AssistantAccumulator acc("fuzz", "model");
  for (const auto& e : whole) acc.apply(e);
  (void)std::move(acc).finish(false);
  return 0;
}
