#include "cli/local_review/shell_parse.hpp"

#include <re2/re2.h>

#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {
namespace {

namespace uni = tavrin_platform::unicode;

// Index of the parenthesis that closes the one at `open`, skipping quoted
// stretches (double, single, back quotes) and escaped characters; npos when
// the line ends first.
std::size_t matching_paren(std::string_view line, std::size_t open) {
  int depth = 0;
  char quote = 0;
  for (std::size_t i = open; i < line.size(); ++i) {
    if (quoting_step(line, i, quote, "\"'`")) continue;
    const char c = line[i];
    if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth == 0) return i;
    }
  }
  return std::string_view::npos;
}

// Arithmetic whose expression could run or index anything is not read.
bool plain_arithmetic(std::string_view expr) {
  return expr.find("$(") == std::string_view::npos && expr.find('`') == std::string_view::npos &&
         expr.find('[') == std::string_view::npos;
}

void end_command(std::string& text, std::vector<std::string>& out) {
  std::string_view t = uni::trim(text);
  if (!t.empty()) out.emplace_back(t);
  text.clear();
}

void parse_into(std::string_view line, int depth, ParsedShell& result) {
  if (depth > kMaxNesting) {
    result.malformed = true;
    return;
  }
  // Pass 1: substitutions.
  std::string rewritten;
  rewritten.reserve(line.size());
  std::vector<std::string_view> substitutions;
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote == '\'') {
      rewritten.push_back(c);
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\') {
      rewritten.push_back(c);
      if (i + 1 < line.size()) rewritten.push_back(line[++i]);
      continue;
    }
    if (c == '"' || (c == '\'' && quote == 0)) {
      rewritten.push_back(c);
      quote = quote == c ? 0 : (quote == 0 ? c : quote);
      continue;
    }
    if (c == '$' && i + 1 < line.size() && line[i + 1] == '(') {
      const bool double_paren = i + 2 < line.size() && line[i + 2] == '(';
      const std::size_t close = matching_paren(line, i + 1);
      if (close == std::string_view::npos) {
        rewritten.push_back('$');
        result.malformed = true;
        continue;
      }
      // "$((" is arithmetic only when its inner parenthesis closes right
      // before the outer one; otherwise a shell reads a command substitution
      // that starts with a subshell.
      if (double_paren && matching_paren(line, i + 2) + 1 == close) {
        if (!plain_arithmetic(line.substr(i + 3, close - i - 4))) result.malformed = true;
        rewritten += kArithmeticValue;
      } else {
        substitutions.push_back(line.substr(i + 2, close - i - 2));
        rewritten += kSubstitutionValue;
      }
      i = close;
      continue;
    }
    if (c == '`') {
      std::size_t j = i + 1;
      while (j < line.size() && (line[j] != '`' || line[j - 1] == '\\')) ++j;
      if (j >= line.size()) {
        rewritten.push_back(c);
        result.malformed = true;
        continue;
      }
      substitutions.push_back(line.substr(i + 1, j - i - 1));
      rewritten += kSubstitutionValue;
      i = j;
      continue;
    }
    rewritten.push_back(c);
  }

  // Pass 2: simple commands.
  std::string text;
  quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < rewritten.size(); ++i) {
    const char c = rewritten[i];
    if (escaped) {
      text.push_back(c);
      escaped = false;
      continue;
    }
    if (quote) {
      if (c == '\\' && quote != '\'') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      } else if (c == '`') {
        result.malformed = true;
      }
      text.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        escaped = true;
        text.push_back(c);
        break;
      case '"':
      case '\'':
        quote = c;
        text.push_back(c);
        break;
      case '\n':
      case ';':
      case '&':
      case '|':
        end_command(text, result.commands);
        if (c != '\n' && i + 1 < rewritten.size() && rewritten[i + 1] == c) ++i;
        break;
      case '(':
      case ')':
        end_command(text, result.commands);
        break;
      case '`':
        result.malformed = true;
        text.push_back(c);
        break;
      default:
        text.push_back(c);
    }
  }
  end_command(text, result.commands);
  if (quote || escaped) result.malformed = true;

  for (std::string_view sub : substitutions) parse_into(sub, depth + 1, result);
}

bool keyword_before_command(std::string_view w) {
  return w == "!" || w == "{" || w == "do" || w == "if" || w == "then" || w == "else" || w == "elif" ||
         w == "while" || w == "until";
}

bool construct_word(std::string_view w) {
  return w == "}" || w == "fi" || w == "for" || w == "case" || w == "esac" || w == "done" || w == "select";
}

}  // namespace

ParsedShell parsed_shell(std::string_view line) {
  ParsedShell result;
  if (line.size() > kMaxLineBytes) {
    result.malformed = true;
    return result;
  }
  parse_into(line, 0, result);
  return result;
}

std::vector<std::string> shell_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  char quote = 0;
  bool escaped = false;
  for (std::size_t i = 0; i < command.size();) {
    const char c = command[i];
    if (escaped) {
      word.push_back(c);
      escaped = false;
      ++i;
      continue;
    }
    if (c == '\\' && quote != '\'') {
      escaped = true;
      ++i;
      continue;
    }
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        word.push_back(c);
      }
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    char32_t cp = static_cast<unsigned char>(c);
    std::size_t len = 1;
    if (cp >= 0x80) {
      std::size_t bad = 0;
      len = uni::decode_at(command, i, cp, bad);
      if (len == 0) {
        word.append(command.substr(i, bad));
        i += bad;
        continue;
      }
    }
    if (uni::is_white_space(cp)) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.append(command.substr(i, len));
    }
    i += len;
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool is_assignment(std::string_view word) {
  const std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (word[0] >= '0' && word[0] <= '9') return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<Command> command_and_args(std::string_view command) {
  const std::vector<std::string> words = shell_words(command);
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (is_assignment(w) || keyword_before_command(w)) continue;
    if (construct_word(w)) return std::nullopt;
    const std::size_t slash = w.rfind('/');
    Command out;
    out.name = tavrin_platform::text::ascii_lower(slash == std::string::npos ? w : w.substr(slash + 1));
    out.args.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
    return out;
  }
  return std::nullopt;
}

const re2::RE2& URL() {
  static const re2::RE2 re(R"re([A-Za-z][A-Za-z0-9+.-]*://[^\s,;'"<>()]*)re");
  return re;
}

}  // namespace tavrin::local_review
