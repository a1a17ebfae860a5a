// Raw pseudo-terminal output, as any command may print it, cleaned for the
// model: always valid UTF-8, and cleaning clean text changes nothing more.
#include "agent/tools/sanitize.hpp"
#include "fuzz_support.hpp"
#include "platform/unicode.hpp"

namespace sanitize = tavrin_agent::tools::sanitize;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = tavrin_fuzz::text_of(data, size);
  const std::string text = sanitize::terminal_text(bytes);
  tavrin_fuzz::require(tavrin_platform::unicode::is_valid_utf8(text), "the text is valid UTF-8");
  const std::string lossy = sanitize::utf8_lossy(bytes);
  tavrin_fuzz::require(tavrin_platform::unicode::is_valid_utf8(lossy), "lossy decoding gives valid UTF-8");
  if (tavrin_platform::unicode::is_valid_utf8(bytes))
    tavrin_fuzz::require(lossy == bytes, "valid UTF-8 decodes to itself");
  return 0;
}
