// Glob patterns matched against "/"-separated relative paths.
//
// A star and a question mark never match "/"; only a double star that
// stands as a whole path component ("**", "**/x", "x/**", "x/**/y") spans
// directory levels, and "x/**/y" also matches "x/y". Anywhere else "**"
// acts as "*". Matching is case-sensitive and dots are not special.
//
// Two dialects share the matcher:
// - `GlobSyntax::standard`, for patterns people type: brace alternatives
//   ("*.{ts,js}", nested up to 32 levels), character classes ("[a-z]", "[!0-9]",
//   "[^x]", "[[:alpha:]]"), and "\" making the next character literal.
//   "?" and classes match one character (UTF-8). A malformed pattern is an
//   error.
// - `GlobSyntax::git`, the pattern language of ignore files: the same
//   without braces, matched byte by byte, and, as git does, a malformed
//   pattern (an unclosed class, a trailing "\") compiles but never matches.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_platform {

enum class GlobSyntax { standard, git };

// A pattern that does not compile; what() describes the fault.
struct GlobError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Glob {
 public:
  // Throws GlobError for a malformed standard pattern (never for git ones).
  static Glob compile(std::string_view pattern, GlobSyntax syntax = GlobSyntax::standard);

  // Whether the whole of `path` matches. Runs in time linear in the length
  // of `path` times the size of the pattern, whatever the pattern.
  bool matches(std::string_view path) const;

  const std::string& pattern() const { return pattern_; }

 private:
  enum class Op : std::uint8_t { unit, any_but_slash, any, cls, split, jump, match };
  struct Inst {
    Op op;
    std::uint32_t a = 0;  // unit: the unit; cls: class index; split/jump: target
    std::uint32_t b = 0;  // split: second target
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
    std::uint32_t named = 0;  // bit set of the POSIX classes named inside
    bool contains(std::uint32_t u) const;
  };
  class Parser;

  Glob() = default;
  void finish();
  bool run(std::string_view path) const;

  std::string pattern_;
  GlobSyntax syntax_ = GlobSyntax::standard;
  bool never_ = false;
  std::vector<Inst> prog_;
  std::vector<CharClass> classes_;
  // Quick tests before the automaton runs: a pattern that is one literal,
  // and the literal text every match starts and ends with.
  bool literal_only_ = false;
  std::string prefix_;
  std::string suffix_;
  // For "**/" and a last component: that component's own glob, or the
  // mark that "*" takes any.
  std::shared_ptr<const Glob> last_component_;
  bool last_component_any_ = false;
};

}  // namespace tavrin_platform
