// The stricter reading both static checks share: shell features the small
// parser does not follow (other quoting forms, here-documents, comments,
// history, complex parameter expansions) make a command unreadable, and
// words keep what quoting, globs and expansions did to them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::local_review {

// One word of a simple command as a shell reads it.
struct Word {
  std::string text;        // quoting removed
  std::string open;        // per byte of `text`: 1 when it stood outside any quotes
  bool expansion = false;  // holds a "$" expansion or a substitution placeholder
  bool expansion_only = false;  // is nothing but one such expansion
  bool glob = false;            // holds an unquoted *, ? or [
  bool brace = false;           // holds an unquoted brace expansion

  bool glob_first() const { return glob && !text.empty() && open[0] && is_glob_char(text[0]); }
  static bool is_glob_char(char c) { return c == '*' || c == '?' || c == '['; }
};

// False when the whole line holds bytes a shell splits or reads otherwise
// than this reader: control characters other than tab and newline, NUL,
// Unicode white space beyond ASCII, or an escaped backquote.
bool line_readable(std::string_view line);

// False when one simple command (as `parsed_shell` gives it) uses a form the
// reader does not follow: "$'…'" or "$\"…\"", "<<", "<(" or ">(", a comment,
// an escaped newline, history expansion, a "${…}" other than "${NAME}", or
// ">&" not followed by a descriptor or "-".
bool command_readable(std::string_view command);

// Output redirections of one simple command: every target, read as a
// quoted word, is exactly /dev/null, and ">&" only duplicates or closes.
bool output_only_to_null(std::string_view command);

std::vector<Word> review_words(std::string_view command);

// A word whose glob could spell one of `words` (lower case) with some of
// its letters written out, or whose glob sits in a component that starts
// with "." or "[" (it could match "..", or hide a dot-file name).
struct SpellTargets {
  explicit SpellTargets(std::vector<std::string_view> words);
  std::vector<std::string_view> words;
  bool too_long = false;  // a word of 63 bytes or more, which no glob is checked against
  // Per byte, per word: bit j set when the word's character j is that byte.
  std::array<std::vector<std::uint64_t>, 256> by_byte;
  // Per word: all its states, those that stay put, those that take a
  // character, and the one where the whole word is matched.
  std::vector<std::uint64_t> all, stay, chars, done;
};
bool glob_may_hide(const Word& word, const SpellTargets& targets);
bool glob_in_dot_component(const Word& word);

// The command of one simple command for the checks, stricter than
// `command_and_args`: assignments, loops that assign, a command word with a
// glob, an expansion or a path outside /bin and /usr/bin make it refused.
struct ReviewCommand {
  enum class Kind { command, nothing, refused } kind = Kind::refused;
  std::string name;
  std::vector<Word> args;
};
ReviewCommand review_command(std::string_view command);
ReviewCommand review_command(const std::vector<Word>& words);
ReviewCommand review_command(std::vector<Word>&& words);  // the arguments moved out of `words`

}  // namespace tavrin::local_review
