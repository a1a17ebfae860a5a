#include "cli/memory/redact.hpp"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "platform/unicode.hpp"

namespace tavrin::memory {

namespace uni = tavrin_platform::unicode;

namespace {

constexpr std::string_view kMarkerStart = "\u00abredacted ";

// A character class of every White_Space code point, for the places where a
// shape allows white space: RE2's own \s knows only ASCII.
std::string white_space_class() {
  std::string out = "[";
  UChar32 cp = 0;
  while (cp <= 0x10FFFF) {
    if (!u_isUWhiteSpace(cp)) {
      ++cp;
      continue;
    }
    UChar32 end = cp;
    while (end + 1 <= 0x10FFFF && u_isUWhiteSpace(end + 1)) ++end;
    out += fmt::format("\\x{{{:x}}}", static_cast<unsigned>(cp));
    if (end != cp) out += fmt::format("-\\x{{{:x}}}", static_cast<unsigned>(end));
    cp = end + 1;
  }
  return out + "]";
}

struct Shape {
  std::unique_ptr<RE2> re;
  bool boundary_before = true;   // the match must start at a word boundary
  bool boundary_after = false;   // and also end at one
};

struct Shapes {
  std::array<Shape, 7> tokens;
  std::unique_ptr<RE2> assignment;  // group 1: name and separator; group 2: value
  std::unique_ptr<RE2> any;         // where a shape could start, to skip clean text fast
};

std::unique_ptr<RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(true);
  return std::make_unique<RE2>(pattern, options);
}

const Shapes& shapes() {
  static const Shapes& s = *new Shapes([] {
    const std::string ws = white_space_class();
    Shapes out;
    // PEM private keys: the begin line, everything up to the nearest end
    // line of the same form.
    out.tokens[0].re = compile(R"(-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)");
    out.tokens[0].boundary_before = false;
    // Model-provider secret keys.
    out.tokens[1].re = compile(R"(sk-[A-Za-z0-9_\-]{16,})");
    // Long-term AWS access key ids.
    out.tokens[2].re = compile(R"(AKIA[A-Z0-9]{16})");
    out.tokens[2].boundary_after = true;
    // GitHub tokens: personal, OAuth, user-to-server, server-to-server, refresh.
    out.tokens[3].re = compile(R"(gh[pousr]_[A-Za-z0-9]{20,})");
    // Slack tokens: bot, app-level, user, refresh, and workspace.
    out.tokens[4].re = compile(R"(xox[baprs]-[A-Za-z0-9\-]{10,})");
    out.tokens[5].re = compile("(?i:bearer)" + ws + R"(+[A-Za-z0-9._~+/=\-]{16,})");
    // JSON Web Tokens: the header always opens with base64url of `{"`.
    out.tokens[6].re = compile(R"(eyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})");
    out.assignment = compile(
        "((?i:api[_\\-]?key|secret|secret[_\\-]?key|access[_\\-]?token|auth[_\\-]?token|token|password|passwd|pwd)" +
        ws + "*[:=]" + ws + "*['\"]?)([^'\",;" + ws.substr(1, ws.size() - 2) + "]{6,})");
    out.any = compile(
        "-----BEGIN|sk-|AKIA|gh[pousr]_|xox[baprs]-|eyJ|(?i:bearer|api|secret|access|auth|token|passw|pwd)");
    return out;
  }());
  return s;
}

// The code point that ends just before byte `pos`, if any.
std::optional<char32_t> before(std::string_view text, std::size_t pos) {
  if (pos == 0) return std::nullopt;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  char32_t cp;
  std::size_t bad;
  if (uni::decode_at(text, start, cp, bad) != pos - start) return uni::kReplacement;
  return cp;
}

std::optional<char32_t> at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  char32_t cp;
  std::size_t bad;
  if (uni::decode_at(text, pos, cp, bad) == 0) return uni::kReplacement;
  return cp;
}

bool word_at(std::optional<char32_t> cp) { return cp && uni::is_word_char(*cp); }

// The shapes that ask for a boundary begin with a word character, so a
// boundary before one means no word character before it.
bool boundary_before(std::string_view text, std::size_t pos) { return !word_at(before(text, pos)); }

// The length of the code point at `pos` (1 for a stray byte).
std::size_t step(std::string_view text, std::size_t pos) {
  char32_t cp;
  std::size_t bad;
  const std::size_t n = uni::decode_at(text, pos, cp, bad);
  return n != 0 ? n : bad;
}

std::string replace_tokens(std::string_view text, const Shape& shape) {
  std::string out;
  std::size_t copied = 0, from = 0;
  re2::StringPiece m;
  while (from <= text.size() && shape.re->Match(text, from, text.size(), RE2::UNANCHORED, &m, 1)) {
    const std::size_t start = static_cast<std::size_t>(m.data() - text.data());
    const std::size_t end = start + m.size();
    if ((shape.boundary_before && !boundary_before(text, start)) || (shape.boundary_after && word_at(at(text, end)))) {
      from = start + step(text, start);
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += redaction_marker(uni::count_chars(m));
    copied = from = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

std::string replace_assignments(std::string_view text, const RE2& re) {
  std::string out;
  std::size_t copied = 0, from = 0;
  std::array<re2::StringPiece, 3> g;
  while (from <= text.size() && re.Match(text, from, text.size(), RE2::UNANCHORED, g.data(), 3)) {
    const std::size_t start = static_cast<std::size_t>(g[0].data() - text.data());
    if (!boundary_before(text, start)) {
      from = start + step(text, start);
      continue;
    }
    const std::size_t value = static_cast<std::size_t>(g[2].data() - text.data());
    const std::size_t end = start + g[0].size();
    // A value that is already a marker stays, so a stored marker never
    // changes again.
    if (!text.substr(value).starts_with(kMarkerStart)) {
      out.append(text.substr(copied, value - copied));
      out += redaction_marker(uni::count_chars(g[2]));
      copied = end;
    }
    from = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

}  // namespace

std::string redaction_marker(std::size_t chars) { return fmt::format("\u00abredacted {} chars\u00bb", chars); }

bool may_hold_secret(std::string_view text) { return RE2::PartialMatch(text, *shapes().any); }

std::string scrub(std::string_view text) {
  const Shapes& s = shapes();
  if (!may_hold_secret(text)) return std::string(text);
  std::string current(text);
  for (const Shape& shape : s.tokens) current = replace_tokens(current, shape);
  return replace_assignments(current, *s.assignment);
}

}  // namespace tavrin::memory
