#include "cli/local_review/shell_parse.hpp"

#include <re2/re2.h>

#include <array>

#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {
namespace {

namespace uni = tavrin_platform::unicode;

constexpr std::size_t npos = std::string_view::npos;

// Arithmetic whose expression could run or index anything is not read.
bool plain_arithmetic(std::string_view expr) {
  return expr.find("$(") == std::string_view::npos && expr.find('`') == std::string_view::npos &&
         expr.find('[') == std::string_view::npos;
}

// The simple commands of one substitution once it has closed, with those
// of its own substitutions (by index into the finished ones).
struct Finished {
  std::vector<std::string> commands;
  std::vector<std::size_t> offsets;
  std::vector<std::size_t> children;
};

// One level of the walk: the line itself, a "$(" or "$((" not yet closed,
// or a backquote not yet closed.
struct Frame {
  enum class Kind { line, dollar, backquote } kind = Kind::line;
  std::size_t open = 0;        // where its "$" or backquote stands
  bool double_paren = false;   // opened with "$(("
  int depth = 0;               // open parentheses of a "$(", its own included
  std::size_t inner_close = npos;  // where the "(" right after "$(" closed
  char quote = 0;
  std::string text;            // the simple command being read
  std::size_t text_at = npos;  // where text[0] stands in the line
  Finished done;
};

void add(Frame& f, std::size_t at, char c) {
  if (f.text.empty()) f.text_at = at;
  f.text.push_back(c);
}

void add(Frame& f, std::size_t at, std::string_view s) {
  if (f.text.empty()) f.text_at = at;
  f.text.append(s);
}

// Trimmed as the Unicode white space rules trim it; a text that begins and
// ends with an ASCII byte that is no white space needs no look at the rest.
std::string_view trimmed_command(std::string_view text) {
  static const std::array<bool, 128>& white = *[] {
    auto* table = new std::array<bool, 128>();
    for (char32_t c = 0; c < 128; ++c) (*table)[c] = uni::is_white_space(c);
    return table;
  }();
  const auto plain_end = [&](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 128 && !white[b];
  };
  if (!text.empty() && plain_end(text.front()) && plain_end(text.back())) return text;
  return uni::trim(text);
}

void end_command(Frame& f) {
  const std::string_view t = trimmed_command(f.text);
  if (!t.empty()) {
    f.done.offsets.push_back(f.text_at + static_cast<std::size_t>(t.data() - f.text.data()));
    f.done.commands.emplace_back(t);
  }
  f.text.clear();
  f.text_at = npos;
}

void emit(std::vector<Finished>& finished, Finished& f, ParsedShell& out) {
  for (std::size_t k = 0; k < f.commands.size(); ++k) {
    out.commands.push_back(std::move(f.commands[k]));
    out.offsets.push_back(f.offsets[k]);
  }
  for (std::size_t child : f.children) emit(finished, finished[child], out);
}

// A substitution that closed at `close`: its place in the enclosing text
// takes a placeholder.
void close_frame(std::vector<Frame>& stack, std::vector<Finished>& finished, std::string_view line,
                 std::size_t close, ParsedShell& result) {
  Frame g = std::move(stack.back());
  stack.pop_back();
  Frame& parent = stack.back();
  end_command(g);
  // "$((" is arithmetic only when its inner parenthesis closes right before
  // the outer one; otherwise a shell reads a command substitution that
  // starts with a subshell.
  if (g.kind == Frame::Kind::dollar && g.double_paren && g.inner_close + 1 == close) {
    if (!plain_arithmetic(line.substr(g.open + 3, close - 1 - (g.open + 3)))) result.malformed = true;
    add(parent, g.open, kArithmeticValue);
    return;
  }
  finished.push_back(std::move(g.done));
  parent.done.children.push_back(finished.size() - 1);
  add(parent, g.open, kSubstitutionValue);
}

// At the end of the line a substitution still open makes the line
// malformed; its opener then counts as a plain character of the enclosing
// text, which goes on with what the substitution held.
void unwind(Frame g, Frame& parent) {
  if (g.kind == Frame::Kind::dollar) {
    add(parent, g.open, '$');
    end_command(parent);
  } else {
    add(parent, g.open, '`');
  }
  std::size_t k = 0;
  if (g.kind == Frame::Kind::backquote && !g.done.commands.empty()) {
    parent.text += g.done.commands[0];
    end_command(parent);
    k = 1;
  }
  for (; k < g.done.commands.size(); ++k) {
    parent.done.commands.push_back(std::move(g.done.commands[k]));
    parent.done.offsets.push_back(g.done.offsets[k]);
  }
  for (std::size_t child : g.done.children) parent.done.children.push_back(child);
  if (!g.text.empty()) add(parent, g.text_at, g.text);
  parent.quote = g.quote;
}

bool keyword_before_command(std::string_view w) {
  return w == "!" || w == "{" || w == "do" || w == "if" || w == "then" || w == "else" || w == "elif" ||
         w == "while" || w == "until";
}

bool construct_word(std::string_view w) {
  return w == "}" || w == "fi" || w == "for" || w == "case" || w == "esac" || w == "done" || w == "select";
}

}  // namespace

// One pass over the line with a stack of the substitutions still open, so
// that no part of the line is read twice whatever it holds.
ParsedShell parsed_shell(std::string_view line) {
  ParsedShell result;
  if (line.size() > kMaxLineBytes) {
    result.malformed = true;
    return result;
  }
  std::vector<Frame> stack(1);
  std::vector<Finished> finished;
  int backquotes = 0;  // backquote frames open
  const std::size_t n = line.size();
  auto fail = [&result] {
    result.malformed = true;
    result.commands.clear();
    result.offsets.clear();
    return result;
  };
  for (std::size_t i = 0; i < n; ++i) {
    Frame& f = stack.back();
    const char c = line[i];
    if (f.quote == '\'') {
      // Within backquotes a shell ends the substitution at the next
      // backquote, quoted or not.
      if (c == '`' && backquotes > 0) return fail();
      add(f, i, c);
      if (c == '\'') f.quote = 0;
      continue;
    }
    if (c == '\\') {
      add(f, i, c);
      if (i + 1 == n) {
        result.malformed = true;
      } else {
        add(f, i + 1, line[i + 1]);
        ++i;
      }
      continue;
    }
    if (c == '`') {
      // A backquote after a backslash that escapes something else, or one
      // inside quotes or another substitution within backquotes: shells
      // disagree on where such a substitution ends.
      if (i > 0 && line[i - 1] == '\\') return fail();
      if (f.kind == Frame::Kind::backquote && !f.quote) {
        --backquotes;
        close_frame(stack, finished, line, i, result);
        continue;
      }
      if (backquotes > 0) return fail();
      if (stack.size() > static_cast<std::size_t>(kMaxNesting)) return fail();
      Frame g;
      g.kind = Frame::Kind::backquote;
      g.open = i;
      stack.push_back(std::move(g));
      ++backquotes;
      continue;
    }
    if (c == '$' && i + 1 < n && line[i + 1] == '(') {
      if (stack.size() > static_cast<std::size_t>(kMaxNesting)) return fail();
      Frame g;
      g.kind = Frame::Kind::dollar;
      g.open = i;
      g.double_paren = i + 2 < n && line[i + 2] == '(';
      g.depth = 1;
      stack.push_back(std::move(g));
      ++i;
      continue;
    }
    if (c == '"') {
      f.quote = f.quote == '"' ? 0 : '"';
      add(f, i, c);
      continue;
    }
    if (f.quote) {
      add(f, i, c);
      continue;
    }
    switch (c) {
      case '\'':
        f.quote = c;
        add(f, i, c);
        break;
      case '(':
        if (f.kind == Frame::Kind::dollar) ++f.depth;
        end_command(f);
        break;
      case ')':
        if (f.kind == Frame::Kind::dollar) {
          if (--f.depth == 0) {
            close_frame(stack, finished, line, i, result);
            break;
          }
          if (f.depth == 1 && f.double_paren && f.inner_close == npos) f.inner_close = i;
        }
        end_command(f);
        break;
      case '\n':
      case ';':
      case '&':
      case '|':
        end_command(f);
        if (c != '\n' && i + 1 < n && line[i + 1] == c) ++i;
        break;
      default:
        add(f, i, c);
    }
  }
  while (stack.size() > 1) {
    result.malformed = true;
    Frame g = std::move(stack.back());
    stack.pop_back();
    unwind(std::move(g), stack.back());
  }
  Frame& top = stack.back();
  end_command(top);
  if (top.quote) result.malformed = true;
  emit(finished, top.done, result);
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
