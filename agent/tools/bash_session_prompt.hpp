// Recognises a prompt at the end of a command's output: a question, a
// password request, a yes/no choice or a line that ends like a prompt.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace re2 {
class RE2;
}

namespace tavrin_agent::tools::bash_session {

// Words that make any last line a prompt, compiled once.
const re2::RE2& PROMPT_WORDS();

// The prompt at the end of `text` (at most 120 characters, longer ones cut
// with "…"), or none.
std::optional<std::string> prompt_hint(std::string_view text);

// The first `max_chars` characters of `text` followed by "…" when it is
// longer; unchanged otherwise.
std::string cut_chars(std::string_view text, std::size_t max_chars);

}  // namespace tavrin_agent::tools::bash_session
