/*
 * Takes the last non-blank line of some output and decides whether it asks for something: by its
 * words, or by its last character while the cursor still stands on that line. The matching line is
 * returned, shortened for display.
 */
#include "agent/tools/bash_session_prompt.hpp"

#include <re2/re2.h>

#include <fmt/format.h>

#include "agent/tools/paths.hpp"

namespace tavrin_agent::tools::bash_session {
namespace {

constexpr std::size_t kPromptLength = 120;
constexpr std::string_view kPromptEnds = ":>?)]#$";

}  // namespace

const re2::RE2& PROMPT_WORDS() {
  // Allocated once and not freed, so it stays valid for code that runs during static destruction.
  static const re2::RE2& re = *new re2::RE2(
      "(?i)password|passphrase|\\[y/n\\]|\\(y/n\\)|\\(yes/no|\\benter |\\bpress |\\bpin\\b|\\btoken\\b|\\bcode\\b|"
      "\\botp\\b");
  return re;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // UTF-8 continuation bytes do not start a character, so a cut falls between characters.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return fmt::format("{}…", text.substr(0, i));
    ++chars;
  }
  return std::string(text);
}

std::optional<std::string> prompt_hint(std::string_view text) {
  const bool ends_with_newline = !text.empty() && text.back() == '\n';
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  auto nl = text.rfind('\n');
  std::string_view line = nl == std::string_view::npos ? text : text.substr(nl + 1);
  line = trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  bool prompt = re2::RE2::PartialMatch(line, PROMPT_WORDS());
  // A final mark such as ":" or "$" counts only without a line feed after it: "Name:" is a prompt,
  // "Files:\n" is not.
  if (!prompt && !ends_with_newline && kPromptEnds.find(line.back()) != std::string_view::npos) prompt = true;
  if (!prompt) return std::nullopt;
  return cut_chars(line, kPromptLength);
}

}  // namespace tavrin_agent::tools::bash_session
