// Reading JSON that a model streamed and may have cut off or mangled:
// strict parsing first, then a repair of what is illegal inside strings,
// then a tolerant reader that keeps whatever was complete enough.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin_agent::json {

using Json = tavrin_platform::Json;
using tavrin_platform::Err;
using tavrin_platform::Result;

// Deepest nesting any reader here accepts; deeper input is refused.
inline constexpr std::size_t kMaxDepth = tavrin_platform::kJsonMaxDepth;

// Tool-call arguments: always an object (empty when nothing usable).
Json parse_streaming_json(std::string_view text);

// Strict parse, retried once on `repair_json` of the text; the error is
// the strict reader's.
Result<Json, std::string> parse_json_with_repair(std::string_view text);

// The tolerant reader: the value at the start of `text` (after white
// space), as far as it goes; trailing text is ignored.
std::optional<Json> parse_partial_json(std::string_view text);

// Escapes raw control characters and stray backslashes inside strings;
// never adds or removes quotes, brackets or braces.
std::string repair_json(std::string_view text);

// The tolerant reader's state: the input as code points and a position.
class Partial {
 public:
  explicit Partial(std::u32string chars) : s_(std::move(chars)) {}
  void skip_white_space();
  std::optional<Json> value();
  // The current character must be the opening quote.
  Json string();
  // The current character must be the first letter of `word`.
  std::optional<Json> literal(std::u32string_view word, Json v);
  bool too_deep() const { return too_deep_; }

 private:
  std::optional<Json> number();
  std::optional<Json> array();
  std::optional<Json> object();
  // Steps over white space and commas to the next item of an array or
  // object; false at the end of the text or past its closing `close`.
  bool next_item(char32_t close);
  bool at_end() const { return pos_ >= s_.size(); }

  std::u32string s_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace tavrin_agent::json
