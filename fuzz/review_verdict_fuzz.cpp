// The review model's answer to "may this action run?", any text it sends:
// a verdict read from it has a reason to show, and a suggested rule is one
// line, short, with no final stop (a blank before the stop stays).
#include "cli/plugins/review/verdict.hpp"
#include "fuzz_support.hpp"
#include "platform/unicode.hpp"

namespace review = tavrin::plugins::review;
using tavrin_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto reply = tavrin_fuzz::text_of(data, size);
  if (const auto verdict = review::parse_verdict(reply)) {
    require(!verdict->reason.empty(), "a verdict has a reason to show");
    if (verdict->rule) {
      const std::string& rule = *verdict->rule;
      require(!rule.empty() && tavrin_platform::unicode::count_chars(rule) <= 200, "a rule is short");
      require(rule.find('\n') == std::string::npos && !rule.ends_with('.'), "a rule is one line with no stop");
    }
  }
  return 0;
}
