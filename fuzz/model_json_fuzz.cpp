// JSON a model streamed, cut off or mangled, as the tool-call reader takes
// it: the arguments are always an object, the repair adds and removes no
// structure, and the tolerant reader never fails on any text.
#include <algorithm>

#include "agent/json.hpp"
#include "fuzz_support.hpp"

namespace json = tavrin_agent::json;

namespace {
std::size_t structure(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return c == '"' || c == '{' || c == '}' || c == '[' || c == ']'; });
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  tavrin_fuzz::require(json::parse_streaming_json(text).is_object(), "the arguments are an object");
  (void)json::parse_partial_json(text);
  (void)json::parse_json_with_repair(text);
  const std::string repaired = json::repair_json(text);
  tavrin_fuzz::require(structure(repaired) == structure(text), "the repair keeps quotes, brackets and braces");
  const auto strict = tavrin_platform::try_parse_json(text);
  if (!strict.is_discarded()) {
    auto again = json::parse_json_with_repair(text);
    tavrin_fuzz::require(again.ok() && *again == strict, "valid JSON reads as itself");
  }
  return 0;
}
