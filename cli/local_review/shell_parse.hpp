// A small, conservative reader of shell command lines for the static review
// of bot commands. It never runs a shell: it cuts a line into simple commands,
// stands placeholders in for substitutions and splits words with quoting.
// Whatever it cannot read makes the line malformed.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tavrin::local_review {

inline constexpr std::string_view kSubstitutionValue = "__substitution_value__";
inline constexpr std::string_view kArithmeticValue = "__arithmetic_value__";

// Lines longer than this, or with substitutions nested deeper, are malformed.
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;
inline constexpr int kMaxNesting = 64;

struct ParsedShell {
  // Simple commands of the outer line first, then those of each command
  // substitution in order of appearance (recursively); never empty texts.
  std::vector<std::string> commands;
  // Where each command's text begins in the line. Up to its first
  // placeholder the text is the line's own bytes.
  std::vector<std::size_t> offsets;
  bool malformed = false;
};

struct Command {
  std::string name;  // last "/"-separated component of the command word, ASCII lower case
  std::vector<std::string> args;
};

ParsedShell parsed_shell(std::string_view line);

// Words of one simple command with shell quoting removed; never empty words.
std::vector<std::string> shell_words(std::string_view command);

// The command word and its arguments, skipping leading assignments and
// keywords; none when the words hold no command.
std::optional<Command> command_and_args(std::string_view command);

// True for a word a shell reads as a variable assignment (NAME=...).
bool is_assignment(std::string_view word);

// One step of a walk over shell text that passes over quoted stretches and
// escaped characters: true when the character at `i` is part of quoting
// (`i` then may have moved onto the escaped character). `quotes` are the
// characters that open a stretch.
inline bool quoting_step(std::string_view s, std::size_t& i, char& quote, std::string_view quotes) {
  const char c = s[i];
  if (quote) {
    if (c == '\\' && quote != '\'') {
      ++i;
    } else if (c == quote) {
      quote = 0;
    }
    return true;
  }
  if (c == '\\') {
    ++i;
    return true;
  }
  if (std::find(quotes.begin(), quotes.end(), c) != quotes.end()) {
    quote = c;
    return true;
  }
  return false;
}

// URLs inside words; compiled once, on first use.
const re2::RE2& URL();

}  // namespace tavrin::local_review
