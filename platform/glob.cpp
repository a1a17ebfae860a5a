#include "platform/glob.hpp"

#include <optional>
#include <utility>

#include "platform/unicode.hpp"

namespace tavrin_platform {
namespace {

constexpr std::uint32_t kReplacement = 0xFFFD;

// Deepest nesting of brace alternatives: far beyond what anyone types, and
// shallow enough that the recursive parse stays small on any stack.
constexpr int kMaxBraceDepth = 32;

// An error quotes at most this many characters of its pattern: the error
// goes back to whoever sent the pattern, often a model, and a pattern
// refused for its size needs no echo of itself.
constexpr std::size_t kQuotedPatternChars = 100;

// Decodes one UTF-8 character at `i` and moves past it; an invalid byte
// reads as U+FFFD and is passed over alone.
std::uint32_t decode_utf8(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t len;
  std::uint32_t cp;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return kReplacement;
  }
  if (i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    cp = (cp << 6) | (cc & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (cp >= 0xD800 && cp <= 0xDFFF) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) {
    ++i;
    return kReplacement;
  }
  i += len;
  return cp;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The POSIX classes usable inside brackets, as bits of CharClass::named.
constexpr std::string_view kClassNames[] = {"alnum", "alpha", "blank", "cntrl", "digit", "graph",
                                            "lower", "print", "punct", "space", "upper", "xdigit"};

bool in_named_class(std::size_t index, std::uint32_t u) {
  if (u >= 0x80) return false;
  bool lower = u >= 'a' && u <= 'z', upper = u >= 'A' && u <= 'Z', digit = u >= '0' && u <= '9';
  bool print = u >= 0x20 && u < 0x7F;
  switch (index) {
    case 0: return lower || upper || digit;
    case 1: return lower || upper;
    case 2: return u == ' ' || u == '\t';
    case 3: return u < 0x20 || u == 0x7F;
    case 4: return digit;
    case 5: return print && u != ' ';
    case 6: return lower;
    case 7: return print;
    case 8: return print && u != ' ' && !lower && !upper && !digit;
    case 9: return u == ' ' || (u >= '\t' && u <= '\r');
    case 10: return upper;
    case 11: return digit || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    default: return false;
  }
}

// Thrown inside the parser for a malformed git pattern, which compiles to
// a glob that never matches.
struct NeverMatches {};

struct Scratch {
  std::vector<std::uint32_t> cur, next, stack, mark;
  std::uint32_t generation = 0;
};
thread_local Scratch scratch;

}  // namespace

bool Glob::CharClass::contains(std::uint32_t u) const {
  bool in = false;
  for (const auto& [lo, hi] : ranges) {
    if (u >= lo && u <= hi) {
      in = true;
      break;
    }
  }
  for (std::size_t i = 0; !in && named >> i; ++i) {
    if ((named >> i) & 1) in = in_named_class(i, u);
  }
  return in != negated;
}

class Glob::Parser {
 public:
  Parser(Glob& g, std::string_view pattern) : g_(g), p_(pattern), git_(g.syntax_ == GlobSyntax::git) {}

  void parse() {
    sequence(0, true);
    emit({Op::match});
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    if (git_) throw NeverMatches{};
    const std::string_view shown = unicode::take_chars(p_, kQuotedPatternChars);
    throw GlobError(what + " in pattern \"" + std::string(shown) + (shown.size() < p_.size() ? "\"..." : "\""));
  }

  std::uint32_t next_unit() {
    if (git_) return static_cast<unsigned char>(p_[pos_++]);
    return decode_utf8(p_, pos_);
  }

  std::size_t emit(Inst inst) {
    g_.prog_.push_back(inst);
    return g_.prog_.size() - 1;
  }
  std::uint32_t here() const { return static_cast<std::uint32_t>(g_.prog_.size()); }

  // A loop over single units: "*" (not across "/") or a spanning "**".
  void emit_loop(Op unit_op) {
    auto loop = emit({Op::split});
    emit({unit_op});
    emit({Op::jump, static_cast<std::uint32_t>(loop)});
    g_.prog_[loop].a = static_cast<std::uint32_t>(loop + 1);
    g_.prog_[loop].b = here();
  }

  // "**/": nothing at all, or anything that ends with "/".
  void emit_any_dirs() {
    auto skip = emit({Op::split});
    auto loop = emit({Op::split});
    emit({Op::any});
    emit({Op::jump, static_cast<std::uint32_t>(loop)});
    auto slash = emit({Op::unit, '/'});
    g_.prog_[loop].a = static_cast<std::uint32_t>(loop + 1);
    g_.prog_[loop].b = static_cast<std::uint32_t>(slash);
    g_.prog_[skip].a = here();
    g_.prog_[skip].b = static_cast<std::uint32_t>(loop);
  }

  bool closes_alternative(int depth) const {
    return depth > 0 && pos_ < p_.size() && (p_[pos_] == ',' || p_[pos_] == '}');
  }

  // Whether a run of stars just read ends a path component.
  bool star_run_ends_component(int depth) const {
    if (pos_ == p_.size() || p_[pos_] == '/' || closes_alternative(depth)) return true;
    return git_ && p_[pos_] == '\\' && pos_ + 1 < p_.size() && p_[pos_ + 1] == '/';
  }

  // Reads up to the end of the pattern or, inside braces, up to the ","
  // or "}" that ends the alternative. `at_component_start` says whether the
  // text before is empty or ends with "/".
  void sequence(int depth, bool at_component_start) {
    bool boundary = at_component_start;
    while (pos_ < p_.size()) {
      if (closes_alternative(depth)) return;
      char c = p_[pos_];
      if (c == '*') {
        std::size_t run = 0;
        while (pos_ < p_.size() && p_[pos_] == '*') ++pos_, ++run;
        if (run >= 2 && boundary && star_run_ends_component(depth)) {
          if (pos_ < p_.size() && p_[pos_] == '/') {
            ++pos_;
            emit_any_dirs();
            boundary = true;
          } else {
            emit_loop(Op::any);
            boundary = false;
          }
        } else {
          emit_loop(Op::any_but_slash);
          boundary = false;
        }
      } else if (c == '?') {
        ++pos_;
        emit({Op::any_but_slash});
        boundary = false;
      } else if (c == '[') {
        char_class();
        boundary = false;
      } else if (c == '{' && !git_) {
        // Each level of braces is a level of the parser's own recursion.
        if (depth == kMaxBraceDepth) fail("braces nested deeper than " + std::to_string(kMaxBraceDepth) + " levels");
        ++pos_;
        alternation(depth + 1, boundary);
        boundary = false;
      } else {
        if (c == '\\') {
          ++pos_;
          if (pos_ == p_.size()) fail("a trailing \"\\\" escapes nothing");
        }
        auto u = next_unit();
        emit({Op::unit, u});
        boundary = u == '/';
      }
    }
  }

  void alternation(int depth, bool at_component_start) {
    std::vector<std::size_t> to_end;
    for (;;) {
      auto choice = emit({Op::split});
      auto start = here();
      sequence(depth, at_component_start);
      if (pos_ == p_.size()) fail("unclosed alternation (missing \"}\")");
      char c = p_[pos_++];
      if (c == ',') {
        to_end.push_back(emit({Op::jump}));
        g_.prog_[choice] = {Op::split, start, here()};
      } else {
        // The last alternative needs no choice: its split becomes a step.
        g_.prog_[choice] = {Op::jump, start};
        break;
      }
    }
    for (auto j : to_end) g_.prog_[j].a = here();
  }

  // Bracket syntax as git's wildmatch reads it: "]" first is a member, "-"
  // first or last is a member, "[:name:]" names a POSIX class.
  void char_class() {
    ++pos_;  // "["
    CharClass cc;
    if (pos_ < p_.size() && (p_[pos_] == '!' || p_[pos_] == '^')) {
      cc.negated = true;
      ++pos_;
    }
    auto unclosed = [this] { fail("unclosed character class (missing \"]\")"); };
    bool first = true;
    std::optional<std::uint32_t> prev;
    for (;;) {
      if (pos_ >= p_.size()) unclosed();
      char c = p_[pos_];
      if (c == ']' && !first) {
        ++pos_;
        break;
      }
      first = false;
      if (c == '\\') {
        ++pos_;
        if (pos_ >= p_.size()) unclosed();
        auto u = next_unit();
        cc.ranges.emplace_back(u, u);
        prev = u;
      } else if (c == '-' && prev && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        ++pos_;
        if (p_[pos_] == '\\') {
          ++pos_;
          if (pos_ >= p_.size()) unclosed();
        }
        auto hi = next_unit();
        if (hi >= *prev) {
          cc.ranges.emplace_back(*prev, hi);
        } else if (!git_) {
          std::string range;
          append_utf8(range, *prev);
          range += '-';
          append_utf8(range, hi);
          fail("invalid range \"" + range + "\" in a character class");
        }
        prev.reset();
      } else if (c == '[' && pos_ + 1 < p_.size() && p_[pos_ + 1] == ':') {
        auto name_start = pos_ + 2;
        auto close = p_.find(']', name_start);
        if (close == std::string_view::npos) unclosed();
        if (close > name_start && p_[close - 1] == ':') {
          auto name = p_.substr(name_start, close - 1 - name_start);
          std::size_t index = 0;
          while (index < std::size(kClassNames) && kClassNames[index] != name) ++index;
          if (index == std::size(kClassNames)) fail("unknown character class \"[:" + std::string(name) + ":]\"");
          cc.named |= 1u << index;
          pos_ = close + 1;
          prev.reset();
        } else {
          ++pos_;
          cc.ranges.emplace_back('[', '[');
          prev = '[';
        }
      } else {
        auto u = next_unit();
        cc.ranges.emplace_back(u, u);
        prev = u;
      }
    }
    g_.classes_.push_back(std::move(cc));
    emit({Op::cls, static_cast<std::uint32_t>(g_.classes_.size() - 1)});
  }

  Glob& g_;
  std::string_view p_;
  bool git_;
  std::size_t pos_ = 0;
};

Glob Glob::compile(std::string_view pattern, GlobSyntax syntax) {
  Glob g;
  g.pattern_ = std::string(pattern);
  g.syntax_ = syntax;
  try {
    Parser(g, pattern).parse();
  } catch (const NeverMatches&) {
    g.never_ = true;
    g.prog_.clear();
    g.classes_.clear();
    return g;
  }
  g.finish();
  // "**/" before a last component that cannot span levels: the component
  // alone decides, tested against the path's last component, so a deep
  // path costs no more than a shallow one.
  const std::string_view rest = pattern.substr(pattern.size() >= 3 ? 3 : pattern.size());
  if (syntax == GlobSyntax::standard && pattern.starts_with("**/") && rest.find('/') == std::string_view::npos &&
      rest.find("**") == std::string_view::npos) {
    if (rest == "*") {
      g.last_component_any_ = true;
    } else {
      g.last_component_ = std::make_shared<const Glob>(compile(rest, syntax));
    }
  }
  return g;
}

void Glob::finish() {
  auto literal_text = [this](std::size_t from, std::size_t to, std::string& out) {
    for (auto i = from; i < to; ++i) {
      if (syntax_ == GlobSyntax::git) {
        out += static_cast<char>(prog_[i].a);
      } else {
        // Text that is not UTF-8 decodes to U+FFFD, whose bytes it lacks.
        if (prog_[i].a == kReplacement) return false;
        append_utf8(out, prog_[i].a);
      }
    }
    return true;
  };
  std::size_t match_at = prog_.size() - 1;
  std::size_t head = 0;
  while (head < match_at && prog_[head].op == Op::unit) ++head;
  bool whole_prefix = literal_text(0, head, prefix_);
  if (!whole_prefix) prefix_.clear();
  if (head == match_at && whole_prefix) {
    literal_only_ = true;
    return;
  }
  std::size_t tail = match_at;
  while (tail > head && prog_[tail - 1].op == Op::unit) --tail;
  // The tail is required only when no jump lands inside it or on the end.
  for (const auto& inst : prog_) {
    bool jumps = inst.op == Op::split || inst.op == Op::jump;
    if ((jumps && inst.a > tail && inst.a <= match_at) || (inst.op == Op::split && inst.b > tail && inst.b <= match_at)) {
      tail = match_at;
      break;
    }
  }
  if (!literal_text(tail, match_at, suffix_)) suffix_.clear();
}

bool Glob::matches(std::string_view path) const {
  if (never_) return false;
  if (last_component_any_) return true;
  if (last_component_) {
    const auto slash = path.rfind('/');
    return last_component_->matches(slash == std::string_view::npos ? path : path.substr(slash + 1));
  }
  if (literal_only_) return path == prefix_;
  if (path.size() < prefix_.size() + suffix_.size()) return false;
  if (path.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (path.compare(path.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
  return run(path);
}

// Follows every possible reading of the pattern at once, one unit of the
// path at a time (a Thompson automaton), so no pattern can make it slow.
bool Glob::run(std::string_view path) const {
  auto& s = scratch;
  if (s.mark.size() < prog_.size()) s.mark.resize(prog_.size(), 0);
  auto next_generation = [&s] {
    if (++s.generation == 0) {
      std::fill(s.mark.begin(), s.mark.end(), 0);
      s.generation = 1;
    }
  };
  auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t pc) {
    s.stack.push_back(pc);
    while (!s.stack.empty()) {
      auto at = s.stack.back();
      s.stack.pop_back();
      if (s.mark[at] == s.generation) continue;
      s.mark[at] = s.generation;
      const auto& inst = prog_[at];
      if (inst.op == Op::split) {
        s.stack.push_back(inst.b);
        s.stack.push_back(inst.a);
      } else if (inst.op == Op::jump) {
        s.stack.push_back(inst.a);
      } else {
        list.push_back(at);
      }
    }
  };

  next_generation();
  s.cur.clear();
  add(s.cur, 0);
  const bool bytes = syntax_ == GlobSyntax::git;
  std::size_t i = 0;
  while (i < path.size() && !s.cur.empty()) {
    std::uint32_t u = bytes ? static_cast<unsigned char>(path[i++]) : decode_utf8(path, i);
    next_generation();
    s.next.clear();
    for (auto pc : s.cur) {
      const auto& inst = prog_[pc];
      bool ok = false;
      switch (inst.op) {
        case Op::unit: ok = u == inst.a; break;
        case Op::any_but_slash: ok = u != '/'; break;
        case Op::any: ok = true; break;
        case Op::cls: ok = u != '/' && classes_[inst.a].contains(u); break;
        default: break;
      }
      if (ok) add(s.next, pc + 1);
    }
    std::swap(s.cur, s.next);
  }
  if (i < path.size()) return false;
  for (auto pc : s.cur) {
    if (prog_[pc].op == Op::match) return true;
  }
  return false;
}

}  // namespace tavrin_platform
