#include "cli/memory/redact.hpp"

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "platform/byte_words.hpp"
#include "platform/text.hpp"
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

// The texts a shape can start with, in the expression's syntax: a
// bracketed set stands for one byte of it. Those of the second list are of
// either case.
constexpr std::string_view kStarts[] = {"-----BEGIN", "sk-", "AKIA", "gh[pousr]_", "xox[baprs]-", "eyJ"};
constexpr std::string_view kFoldedStarts[] = {"bearer", "api", "secret", "access", "auth", "token", "passw", "pwd"};

// Whether `start` (one of the above) stands at `pos`, with ASCII letters
// folded when `folded`.
bool starts_at(std::string_view text, std::size_t pos, std::string_view start, bool folded) {
  for (std::size_t i = 0; i < start.size(); ++i, ++pos) {
    if (pos >= text.size()) return false;
    const char c = folded ? tavrin_platform::text::ascii_lower(text[pos]) : text[pos];
    if (start[i] == '[') {
      const std::size_t close = start.find(']', i);
      if (start.substr(i + 1, close - i - 1).find(c) == std::string_view::npos) return false;
      i = close;
    } else if (start[i] != c) {
      return false;
    }
  }
  return true;
}

bool any_start_at(std::string_view text, std::size_t pos) {
  const char first = tavrin_platform::text::ascii_lower(text[pos]);
  for (const std::string_view start : kStarts) {
    if (first == tavrin_platform::text::ascii_lower(start[0]) && starts_at(text, pos, start, false)) return true;
  }
  for (const std::string_view start : kFoldedStarts) {
    if (first == start[0] && starts_at(text, pos, start, true)) return true;
  }
  return false;
}

// Of each byte: whether a start may begin with it (its first byte, of
// either case), and whether it leads a character that
// text::folds_into_ascii looks for.
constexpr unsigned char kMayStart = 1, kFoldLead = 2;
constexpr std::array<unsigned char, 256> kStartBytes = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char lower = tavrin_platform::text::ascii_lower(static_cast<char>(c));
    for (const std::string_view start : kStarts) {
      if (lower == tavrin_platform::text::ascii_lower(start[0])) table[c] |= kMayStart;
    }
    for (const std::string_view start : kFoldedStarts) {
      if (lower == start[0]) table[c] |= kMayStart;
    }
  }
  for (const int lead : {0xC4, 0xC5, 0xE2}) table[lead] |= kFoldLead;
  return table;
}();

// Whether a start stands in `text`, with either case of an ASCII letter
// taken as that letter: one pass with a table look-up a byte, each place
// whose byte may begin a start then compared in full, instead of the
// expression engine's walk. Tells in `leads` whether the text holds a lead
// byte of a character that folds onto an ASCII letter, where the engine's
// folding can find a start that this pass, which knows ASCII only, does
// not.
bool holds_start(std::string_view text, bool& leads) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char kind = kStartBytes[static_cast<unsigned char>(text[i])];
    if (kind == 0) continue;
    if (kind & kFoldLead) leads = true;
    if ((kind & kMayStart) && any_start_at(text, i)) return true;
  }
  return false;
}

// Whether the byte is one that some shape cannot match without: a dash (a
// key block, provider and chat-app keys), an underscore (code-host
// tokens), ':' or '=' (every assignment), 'A' (cloud key ids) or 'J' (web
// tokens), neither of which folds.
constexpr std::array<bool, 256> kShapeBytes = [] {
  std::array<bool, 256> table{};
  for (const char c : std::string_view("-_:=AJ")) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

// Whether the text holds one of those bytes, or a 'b' with an 'r' five
// bytes on, of either case (bearer, whose letters no character beyond
// ASCII folds onto). Most prose lacks them all, and that is told in one
// pass, cheaper than the starts' pass.
bool holds_shape_byte(std::string_view text) {
  namespace words = tavrin_platform::byte_words;
  const auto folded_is = [&](std::size_t i, char c) { return (static_cast<unsigned char>(text[i]) | 0x20) == c; };
  constexpr std::uint64_t case_bit = words::kEveryByte * 0x20;
  std::size_t i = 0;
  // Eight places at a time while the 'r's five bytes on can be read too.
  for (; i + 13 <= text.size(); i += 8) {
    const std::uint64_t w = words::word_at(text.data() + i);
    if (words::word_holds(w, '-') || words::word_holds(w, '_') || words::word_holds(w, ':') ||
        words::word_holds(w, '=') || words::word_holds(w, 'A') || words::word_holds(w, 'J'))
      return true;
    const std::uint64_t later = words::word_at(text.data() + i + 5);
    if ((words::bytes_equal(w | case_bit, 'b') & words::bytes_equal(later | case_bit, 'r')) != 0) return true;
  }
  for (; i < text.size(); ++i) {
    if (kShapeBytes[static_cast<unsigned char>(text[i])]) return true;
    if (i + 5 < text.size() && folded_is(i, 'b') && folded_is(i + 5, 'r')) return true;
  }
  return false;
}

std::string joined(std::span<const std::string_view> texts) {
  std::string out;
  for (const std::string_view t : texts) out.append(out.empty() ? "" : "|").append(t);
  return out;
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
    out.any = compile(joined(kStarts) + "|(?i:" + joined(kFoldedStarts) + ")");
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

bool may_hold_secret(std::string_view text) {
  bool leads = false;
  if (holds_start(text, leads)) return true;
  // A start can then stand only through a character that folds onto one of
  // its letters (the Kelvin sign onto k, the long s onto s).
  return leads && tavrin_platform::text::folds_into_ascii(text) && RE2::PartialMatch(text, *shapes().any);
}

std::string scrub(std::string_view text) {
  if (!holds_shape_byte(text) || !may_hold_secret(text)) return std::string(text);
  const Shapes& s = shapes();
  std::string current(text);
  for (const Shape& shape : s.tokens) current = replace_tokens(current, shape);
  return replace_assignments(current, *s.assignment);
}

}  // namespace tavrin::memory
