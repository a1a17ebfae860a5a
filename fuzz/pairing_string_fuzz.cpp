// A pairing string as a person pastes it, copied from another Device's
// screen or from any text: what reads is written again and reads back the
// same, and what is written from any four values reads back as them.
#include "cli/identity/pairing_string.hpp"
#include "fuzz_support.hpp"
#include "platform/unicode.hpp"

namespace pairing = tavrin::pairing;
using tavrin_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = tavrin_fuzz::text_of(data, size);
  if (auto parts = pairing::parse_pairing_string(text)) {
    const auto again = pairing::parse_pairing_string(pairing::pairing_string(*parts));
    require(again.ok() && *again == *parts, "a pairing string read and written reads back the same");
  } else {
    require(!parts.message().empty(), "a refused pairing string says why");
  }

  // The input's lines as the four values; the reader decodes text as
  // UTF-8, so the values are valid UTF-8 as every real one is.
  pairing::PairingString made;
  std::string* values[] = {&made.relay, &made.id, &made.ek, &made.n};
  std::string_view rest = text;
  for (std::string* value : values) {
    const auto [line, more] = tavrin_fuzz::first_line_and_rest(rest);
    *value = tavrin_platform::unicode::lossy_utf8(line);
    rest = more;
  }
  const auto read = pairing::parse_pairing_string(pairing::pairing_string(made));
  require(read.ok() && *read == made, "a pairing string written from any values reads back as them");
  return 0;
}
