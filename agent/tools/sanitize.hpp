// Raw pseudo-terminal bytes to plain text for a language model: lenient
// UTF-8 decoding, terminal escape sequences and control characters removed,
// backspace and carriage return applied to the line being written.
#pragma once

#include <string>
#include <string_view>

namespace tavrin_agent::tools::sanitize {

// Never fails on any input; the result is valid UTF-8.
std::string terminal_text(std::string_view bytes);

// Decodes bytes as UTF-8, each invalid sequence (its longest valid prefix)
// replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace tavrin_agent::tools::sanitize
