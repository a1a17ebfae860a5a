/*
 * Judges whether a shell line can be read with certainty, splits a simple command into words and
 * picks out the command it runs. The two readable checks and output_only_to_null give only a
 * verdict; review_words refuses nothing itself, so a caller that needs those verdicts must ask for
 * them separately. Each word keeps, byte for byte, whether its text stood outside quotes. The glob
 * checks and command_of work from that record, since the text alone cannot tell a pattern from a
 * quoted star. No state is kept between calls.
 */
#include "cli/local_review/review_words.hpp"

#include <algorithm>
#include <cstdint>

#include "cli/local_review/shell_parse.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::local_review {
namespace {

namespace uni = tavrin_platform::unicode;

bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool name_char(char c) { return name_start(c) || (c >= '0' && c <= '9'); }
// Each is a whole parameter name by itself: a shell reads "$12" as "$1" followed by "2", so
// is_expansion_text does not take "$12" for a single expansion.
bool special_parameter(char c) {
  return (c >= '0' && c <= '9') || c == '@' || c == '*' || c == '#' || c == '?' || c == '$' || c == '!' ||
         c == '-';
}
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool word_boundary(char c) { return blank(c) || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>'; }

// Length of "${NAME}" at `i`, or 0 when the braces hold anything else.
std::size_t plain_braced(std::string_view s, std::size_t i) {
  // The caller has already seen "${" at `i`. For "${HOME}" at 0 the scan stops at index 6, and the
  // length is 7, both braces included.
  std::size_t j = i + 2;
  if (j >= s.size() || !name_start(s[j])) return 0;
  while (j < s.size() && name_char(s[j])) ++j;
  return j < s.size() && s[j] == '}' ? j + 1 - i : 0;
}

bool is_expansion_text(std::string_view t) {
  if (t == kSubstitutionValue || t == kArithmeticValue) return true;
  if (t.size() < 2 || t[0] != '$') return false;
  if (t.size() == 2 && special_parameter(t[1])) return true;
  if (t[1] == '{') return plain_braced(t, 0) == t.size();
  if (!name_start(t[1])) return false;
  for (std::size_t i = 2; i < t.size(); ++i)
    if (!name_char(t[i])) return false;
  return true;
}

}  // namespace

bool line_readable(std::string_view line) {
  // The search pays no heed to quotes, so the pair is refused inside single quotes too.
  if (line.find("\\`") != std::string_view::npos) return false;
  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x80) {
      if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7f) return false;
      ++i;
      continue;
    }
    char32_t cp = 0;
    std::size_t bad = 0;
    const std::size_t len = uni::decode_at(line, i, cp, bad);
    if (len == 0) {
      // Bytes that do not decode are stepped over, not refused; the white space test needs a
      // decoded code point.
      i += bad;
      continue;
    }
    if (uni::is_white_space(cp)) return false;
    i += len;
  }
  return true;
}

bool command_readable(std::string_view s) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    // Nothing is special inside single quotes, not even a backslash, so this branch must come
    // before all the others.
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      continue;
    }
    if (c == '\\') {
      if (next == '\n') return false;
      // Skipping the escaped character keeps "\$" from opening an expansion and an escaped quote
      // from changing `quote`.
      ++i;
      continue;
    }
    // Tested before the double-quote branch, because history expansion also works inside double
    // quotes: "a!b" is refused with or without them. A "!" at the end or before a blank, "=" or
    // "(" passes.
    if (c == '!' && next != '\0' && !blank(next) && next != '=' && next != '(') return false;
    if (c == '$' && next == '{') {
      const std::size_t len = plain_braced(s, i);
      if (len == 0) return false;
      // Leaves `i` on the closing brace, which the loop then steps past.
      i += len - 1;
      continue;
    }
    if (quote == '"') {
      if (c == '"') quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // From here on the character is outside quotes. In "cost $" the dollar stands before a closing
    // quote and is plain text, so this test must not come earlier.
    if (c == '$' && (next == '\'' || next == '"')) return false;
    if (c == '<' && (next == '<' || next == '(')) return false;
    if (c == '>' && next == '(') return false;
    // A "#" opens a comment only where a word begins: "ls #x" is refused, "a#b" is not.
    if (c == '#' && (i == 0 || word_boundary(s[i - 1]))) return false;
    if (c == '>' && next == '&') {
      const char after = i + 2 < s.size() ? s[i + 2] : '\0';
      if (!((after >= '0' && after <= '9') || after == '-')) return false;
    }
  }
  return true;
}

bool output_only_to_null(std::string_view s) {
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (quoting_step(s, i, quote, "\"'")) continue;
    if (s[i] != '>') continue;
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '>') ++j;
    if (j < s.size() && s[j] == '&') {
      ++j;
      const std::size_t start = j;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '-')) ++j;
      // No descriptor or "-" after ">&" means it names a file, as in ">&out".
      if (j == start) return false;
      i = j - 1;
      continue;
    }
    while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
    // The target as a shell reads it: one word, quotes removed.
    std::string target;
    char q = 0;
    for (; j < s.size(); ++j) {
      const char t = s[j];
      if (q) {
        if (t == q) {
          q = 0;
        } else if (t == '\\' && q == '"' && j + 1 < s.size()) {
          target.push_back(s[++j]);
        } else {
          target.push_back(t);
        }
        continue;
      }
      if (t == '"' || t == '\'') {
        q = t;
        continue;
      }
      if (t == '\\' && j + 1 < s.size()) {
        target.push_back(s[++j]);
        continue;
      }
      if (word_boundary(t)) break;
      target.push_back(t);
    }
    // An unclosed quote is refused, and so is an empty target: for ">|file" the scan stops at the
    // bar with nothing read.
    if (q || target != "/dev/null") return false;
    // Back by one so the loop next sees the character that ended the target: in ">/dev/null>x"
    // that is the second ">", whose target must be checked as well.
    i = j - 1;
  }
  return true;
}

std::vector<Word> review_words(std::string_view s) {
  std::vector<Word> words;
  // Words are separated by at least one blank, so blanks plus one is an upper bound and the vector
  // does not grow again.
  words.reserve(static_cast<std::size_t>(std::count_if(s.begin(), s.end(), blank)) + 1);
  Word w;
  bool in_word = false;
  // Where the word's first unquoted "[" stands, and whether an unquoted
  // "{" stands in it: only then can it be a glob or a brace expansion.
  std::size_t bracket = std::string::npos;
  bool brace_open = false;
  // Stores the word read so far, with the flags that need its full text, and resets the state for
  // the next one. A word with no text, such as a bare pair of quotes, is dropped.
  auto finish = [&] {
    if (in_word && !w.text.empty()) {
      w.expansion_only = w.expansion && is_expansion_text(w.text);
      // The underscore is a cheap first test that spares most words two searches; it holds only
      // while both placeholders contain one.
      if (!w.expansion && w.text.find('_') != std::string::npos)
        w.expansion = w.text.find(kSubstitutionValue) != std::string::npos ||
                      w.text.find(kArithmeticValue) != std::string::npos;
      if (!w.expansion_only && (w.text == kSubstitutionValue || w.text == kArithmeticValue)) w.expansion_only = true;
      // "[" is a glob only when a "]" closes it.
      if (bracket != std::string::npos && w.text.find(']', bracket + 1) != std::string::npos) w.glob = true;
      // Brace expansion: an open "{" later closed, with "," or ".." between.
      if (brace_open) {
        std::size_t open_brace = std::string::npos;
        for (std::size_t i = 0; i < w.text.size(); ++i) {
          if (!w.open[i]) continue;
          const char c = w.text[i];
          if (c == '{') open_brace = i;
          if (c == '}' && open_brace != std::string::npos) {
            const std::string_view inner = std::string_view(w.text).substr(open_brace + 1, i - open_brace - 1);
            if (inner.find(',') != std::string_view::npos || inner.find("..") != std::string_view::npos)
              w.brace = true;
          }
        }
      }
      words.push_back(std::move(w));
    }
    // The word was moved from, so it must be rebuilt before anything is added to it.
    w = Word{};
    in_word = false;
    bracket = std::string::npos;
    brace_open = false;
  };
  // The only place that extends a word, so `open[i]` keeps describing `text[i]`. The marks are the
  // byte values 1 and 0, not digits, which is why command_of searches for '\0'.
  auto add = [&](char c, bool open) {
    if (open) {
      if (c == '*' || c == '?') w.glob = true;
      if (c == '[' && bracket == std::string::npos) bracket = w.text.size();
      if (c == '{') brace_open = true;
    }
    w.text.push_back(c);
    w.open.push_back(open ? 1 : 0);
    in_word = true;
  };
  char quote = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (quote == '\'') {
      if (c == '\'') {
        quote = 0;
      } else {
        add(c, false);
      }
      continue;
    }
    if (c == '\\') {
      // Inside double quotes a backslash escapes only these five characters and otherwise stays in
      // the text. Elsewhere it vanishes and the next character is added as quoted, so "\*" is no
      // glob.
      if (quote == '"' && next != '$' && next != '`' && next != '"' && next != '\\' && next != '\n') {
        add(c, false);
      } else if (i + 1 < s.size()) {
        add(s[++i], false);
      }
      continue;
    }
    // Placed after the single-quote and backslash branches but before the double-quote one, since
    // a shell expands "$" inside double quotes too.
    if (c == '$' && (name_start(next) || special_parameter(next) || next == '{' || next == '(')) w.expansion = true;
    if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else {
        add(c, false);
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      in_word = true;
      continue;
    }
    // Only blanks split words, so a redirection such as 2>/dev/null stays in the words, joined to
    // whatever it touches.
    if (blank(c)) {
      finish();
      continue;
    }
    add(c, true);
  }
  finish();
  return words;
}

namespace {

// One element of a glob pattern.
struct GlobPart {
  enum class Kind { literal, any, set, star } kind;
  char ch = 0;
  std::string set;  // for `set`: the bracket's inside; a leading ! or ^ negates
};

// Turns a word into pattern parts. Quoted glob characters become literals, and literals are
// lowered to compare with the lower-case targets.
std::vector<GlobPart> glob_parts(const Word& w) {
  std::vector<GlobPart> parts;
  const std::string& t = w.text;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (w.open[i] && c == '*') {
      parts.push_back({GlobPart::Kind::star, 0, {}});
    } else if (w.open[i] && c == '?') {
      parts.push_back({GlobPart::Kind::any, 0, {}});
    } else if (w.open[i] && c == '[') {
      std::size_t j = i + 1;
      if (j < t.size() && (t[j] == '!' || t[j] == '^')) ++j;
      // A "]" right after the opening, or after its negation, is a member and does not close the
      // set: "[]a]" gives the set "]a".
      if (j < t.size() && t[j] == ']') ++j;
      while (j < t.size() && t[j] != ']') ++j;
      // A "[" that is not closed stands for itself, and the characters after it are read as usual.
      if (j >= t.size()) {
        parts.push_back({GlobPart::Kind::literal, '[', {}});
      } else {
        parts.push_back({GlobPart::Kind::set, 0, t.substr(i + 1, j - i - 1)});
        i = j;
      }
    } else {
      parts.push_back({GlobPart::Kind::literal, tavrin_platform::text::ascii_lower(c), {}});
    }
  }
  return parts;
}

bool set_accepts(std::string_view set, char c) {
  bool negate = false;
  if (!set.empty() && (set[0] == '!' || set[0] == '^')) {
    negate = true;
    set.remove_prefix(1);
  }
  bool hit = false;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const char lo = tavrin_platform::text::ascii_lower(set[i]);
    // A dash makes a range only with a character on both sides, so [a-] accepts "a" and the dash
    // itself.
    if (i + 2 < set.size() && set[i + 1] == '-') {
      const char hi = tavrin_platform::text::ascii_lower(set[i + 2]);
      if (c >= lo && c <= hi) hit = true;
      i += 2;
    } else if (lo == c || set[i] == '[') {
      // Character classes such as [:alpha:] could match anything.
      hit = true;
    }
  }
  return hit != negate;
}

}  // namespace

// Whether the pattern matches some text holding a target, with at least
// one literal character of the pattern inside the target; all targets are
// followed at once, one part of the pattern at a time. Bit j of a target's
// state set means j of its characters are matched so far; `with_literal`
// holds the states where a literal of the pattern matched one of them.
SpellTargets::SpellTargets(std::vector<std::string_view> ws) : words(std::move(ws)) {
  // `words` holds views, so the text behind them must outlive this object. The longest accepted
  // word has 62 bytes, which keeps every state bit and the shifts below within 64 bits.
  for (std::string_view w : words)
    if (w.size() >= 63) too_long = true;  // never for the words we look for; refuse rather than guess
  // The tables stay empty here, so glob_may_hide has to test `too_long` before reading them.
  if (too_long) return;
  for (auto& column : by_byte) column.assign(words.size(), 0);
  for (std::size_t t = 0; t < words.size(); ++t) {
    const std::string_view w = words[t];
    const std::size_t m = w.size();
    for (std::size_t j = 0; j < m; ++j) by_byte[static_cast<unsigned char>(w[j])][t] |= std::uint64_t{1} << j;
    // For "env", m is 3: `all` is 15, `stay` is 1 + 8 = 9, `chars` is 7 and `done` is 8.
    all.push_back((std::uint64_t{2} << m) - 1);   // states 0..m
    stay.push_back(1 | (std::uint64_t{1} << m));  // before and after the target
    chars.push_back((std::uint64_t{1} << m) - 1); // states that can take a target character
    done.push_back(std::uint64_t{1} << m);
  }
}

bool glob_may_hide(const Word& word, const SpellTargets& targets) {
  if (!word.glob) return false;
  if (targets.too_long) return true;
  const std::vector<GlobPart> parts = glob_parts(word);
  // The targets in groups whose states fit on the stack.
  constexpr std::size_t kGroup = 64;
  std::array<std::uint64_t, kGroup> plain, with_literal, accepts;
  for (std::size_t base = 0; base < targets.words.size(); base += kGroup) {
    const std::size_t n = std::min(kGroup, targets.words.size() - base);
    // At the start nothing is matched (state 0) and no literal has been used.
    plain.fill(1);
    with_literal.fill(0);
    const std::uint64_t* stay = targets.stay.data() + base;
    for (const GlobPart& p : parts) {
      if (p.kind == GlobPart::Kind::star) {
        // A star covers any run of the target: every later state is reachable.
        for (std::size_t t = 0; t < n; ++t) {
          const std::uint64_t all = targets.all[base + t];
          // Isolates the lowest set bit and keeps it with all states above: with `all` 15, x = 2
          // gives 14, states 1 to 3. Zero stays zero, as no state is reachable from none.
          const auto spread = [all](std::uint64_t x) { return x ? all & ~((x & (~x + 1)) - 1) : 0; };
          plain[t] = spread(plain[t]);
          with_literal[t] = spread(with_literal[t]);
        }
        continue;
      }
      if (p.kind == GlobPart::Kind::literal) {
        const std::uint64_t* at = targets.by_byte[static_cast<unsigned char>(p.ch)].data() + base;
        for (std::size_t t = 0; t < n; ++t) {
          // The literal either falls outside the target, where the state stays, or matches its
          // next character and moves one bit up. A match from `plain` crosses over to
          // `with_literal` here and nowhere else.
          with_literal[t] = (with_literal[t] & stay[t]) | (((plain[t] | with_literal[t]) & at[t]) << 1);
          // States inside the target drop out of `plain`: the literal had to match there, and the
          // line above has carried that match over.
          plain[t] &= stay[t];
        }
        continue;
      }
      // The states whose next target character this part takes.
      for (std::size_t t = 0; t < n; ++t) {
        if (p.kind == GlobPart::Kind::any) {
          accepts[t] = targets.chars[base + t];
          continue;
        }
        accepts[t] = 0;
        const std::string_view w = targets.words[base + t];
        for (std::size_t j = 0; j < w.size(); ++j)
          if (set_accepts(p.set, w[j])) accepts[t] |= std::uint64_t{1} << j;
      }
      for (std::size_t t = 0; t < n; ++t) {
        // These parts use up a character without spelling it, so the two sets advance separately
        // and `plain` never feeds `with_literal`.
        plain[t] = (plain[t] & stay[t]) | ((plain[t] & accepts[t]) << 1);
        with_literal[t] = (with_literal[t] & stay[t]) | ((with_literal[t] & accepts[t]) << 1);
      }
    }
    // "e*" against "env": the "e" puts `with_literal` at 2, the star spreads it to 14, and bit 8
    // is set, so it may hide the word. A lone "*" leaves `with_literal` at 0 and does not.
    for (std::size_t t = 0; t < n; ++t)
      if (with_literal[t] & targets.done[base + t]) return true;
  }
  return false;
}

bool glob_in_dot_component(const Word& word) {
  if (!word.glob) return false;
  std::size_t start = 0;
  const std::string& t = word.text;
  while (start <= t.size()) {
    std::size_t end = t.find('/', start);
    if (end == std::string::npos) end = t.size();
    // ".g*" in "src/.g*" counts, while "a.*" does not, as its dot is not first. The dot may be
    // quoted, but the "[" must be unquoted to open a pattern.
    if (end > start && (t[start] == '.' || (t[start] == '[' && word.open[start]))) {
      for (std::size_t i = start; i < end; ++i)
        if (word.open[i] && Word::is_glob_char(t[i])) return true;
    }
    // After the last component this is one past the text's size, which ends the loop.
    start = end + 1;
  }
  return false;
}

ReviewCommand review_command(std::string_view command) { return review_command(review_words(command)); }

namespace {

// The command without its arguments, and where they begin.
ReviewCommand command_of(const std::vector<Word>& words, std::size_t& first_arg) {
  ReviewCommand out;
  std::size_t i = 0;
  for (; i < words.size(); ++i) {
    const Word& w = words[i];
    // A shell knows its keywords only when no part of them is quoted, so a quoted "if" is taken as
    // a command name.
    const bool plain = !w.expansion && !w.glob && !w.brace && w.open.find('\0') == std::string::npos;
    if (is_assignment(w.text)) return out;  // changes what later words or the command do
    const std::string_view t = w.text;
    if (plain && (t == "!" || t == "{" || t == "do" || t == "if" || t == "then" || t == "else" || t == "elif" ||
                  t == "while" || t == "until"))
      continue;
    if (plain && (t == "}" || t == "fi" || t == "esac" || t == "done")) {
      // A closing word followed by others, such as a redirection after "done", keeps the default
      // kind, refused.
      if (words.size() == 1) out.kind = ReviewCommand::Kind::nothing;
      return out;
    }
    break;
  }
  // Reached when there were no words or only opening keywords, such as a lone "do".
  if (i == words.size()) {
    out.kind = ReviewCommand::Kind::nothing;
    return out;
  }
  const Word& cmd = words[i];
  if (cmd.expansion || cmd.glob || cmd.brace) return out;
  std::string_view name = cmd.text;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    // A command given by path runs that file; only the system's own tools
    // are the commands the tables know.
    const std::string_view dir = name.substr(0, slash);
    // "/usr/bin/git" goes on as "git", while "./git" and "/git" (an empty `dir`) are refused.
    if (dir != "/bin" && dir != "/usr/bin") return out;
    name.remove_prefix(slash + 1);
  }
  // Words that open constructs whose next words are no command.
  if (name == "for" || name == "case" || name == "select" || name.empty()) return out;
  out.kind = ReviewCommand::Kind::command;
  out.name = tavrin_platform::text::ascii_lower(name);
  // Set only on success; otherwise the caller's starting value stands.
  first_arg = i + 1;
  return out;
}

}  // namespace

ReviewCommand review_command(const std::vector<Word>& words) {
  // Starting at the end leaves `args` empty whenever no command is found.
  std::size_t first = words.size();
  ReviewCommand out = command_of(words, first);
  out.args.assign(words.begin() + static_cast<std::ptrdiff_t>(first), words.end());
  return out;
}

ReviewCommand review_command(std::vector<Word>&& words) {
  std::size_t first = words.size();
  // Must run before the move below, because it reads `words`.
  ReviewCommand out = command_of(words, first);
  out.args = std::move(words);
  out.args.erase(out.args.begin(), out.args.begin() + static_cast<std::ptrdiff_t>(first));
  return out;
}

}  // namespace tavrin::local_review
