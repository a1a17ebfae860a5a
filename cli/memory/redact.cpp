#include "cli/memory/redact.hpp"

#include <re2/re2.h>

#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <unicode/uchar.h>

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

#if defined(__SSE2__)
// Of the sixteen places from `at` (which has seventeen bytes to read): those
// whose first two bytes agree with a start's once 0x20 is set (exact for
// letters, a superset for other bytes), and those that hold a lead byte of
// a character text::folds_into_ascii looks for, as bits.
struct Places {
  unsigned starts, leads;
};

Places places_at(const char* at) {
  constexpr std::size_t kPairs = std::size(kStarts) + std::size(kFoldedStarts);
  struct Pairs {
    __m128i first[kPairs], second[kPairs];
  };
  static const Pairs pairs = [] {
    Pairs out;
    std::size_t n = 0;
    const auto add = [&](std::string_view start) {
      out.first[n] = _mm_set1_epi8(static_cast<char>(start[0] | 0x20));
      out.second[n] = _mm_set1_epi8(static_cast<char>(start[1] | 0x20));
      ++n;
    };
    for (const std::string_view start : kStarts) add(start);
    for (const std::string_view start : kFoldedStarts) add(start);
    return out;
  }();
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i a = _mm_or_si128(raw, case_bit);
  const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 1)), case_bit);
  __m128i hit = _mm_setzero_si128();
  for (std::size_t k = 0; k < kPairs; ++k) {
    hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(a, pairs.first[k]), _mm_cmpeq_epi8(b, pairs.second[k])));
  }
  const __m128i leads =
      _mm_or_si128(_mm_cmpeq_epi8(raw, _mm_set1_epi8(static_cast<char>(0xC4))),
                   _mm_or_si128(_mm_cmpeq_epi8(raw, _mm_set1_epi8(static_cast<char>(0xC5))),
                                _mm_cmpeq_epi8(raw, _mm_set1_epi8(static_cast<char>(0xE2)))));
  return {static_cast<unsigned>(_mm_movemask_epi8(hit)), static_cast<unsigned>(_mm_movemask_epi8(leads))};
}
#endif

// Whether a start stands in `text`, with either case of an ASCII letter
// taken as that letter: the places whose first two bytes may be a start's,
// sixteen at a time, each then compared in full. One quick pass instead of
// the expression engine's walk from byte to byte. Tells in `leads` whether
// the text holds a lead byte of a character that folds onto an ASCII
// letter, where the engine's folding can find a start that this pass,
// which knows ASCII only, does not.
bool holds_start(std::string_view text, bool& leads) {
#if defined(__SSE2__)
  const auto any_of = [&](std::size_t from, Places places) {
    leads = leads || places.leads != 0;
    for (unsigned bits = places.starts; bits; bits &= bits - 1) {
      if (any_start_at(text, from + static_cast<unsigned>(__builtin_ctz(bits)))) return true;
    }
    return false;
  };
  std::size_t i = 0;
  for (; i + 17 <= text.size(); i += 16) {
    if (any_of(i, places_at(text.data() + i))) return true;
  }
  // The last places, read from a copy padded with zero bytes, which begin
  // no start and lead no character.
  if (i < text.size()) {
    char tail[32] = {};
    const std::size_t n = text.size() - i;
    std::memcpy(tail, text.data() + i, n);
    Places places = places_at(tail);
    places.starts &= (1u << n) - 1;
    return any_of(i, places);
  }
  return false;
#else
  leads = text.find_first_of("\xC4\xC5\xE2") != std::string_view::npos;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (any_start_at(text, i)) return true;
  }
  return false;
#endif
}

// Whether the text holds a byte that some shape cannot match without: a
// dash (a key block, provider and chat-app keys), an underscore (code-host
// tokens), ':' or '=' (every assignment), 'A' (cloud key ids) or 'J' (web
// tokens), neither of which folds, or a 'b' with an 'r' five bytes on, of
// either case (bearer, whose letters no character beyond ASCII folds onto).
// Most prose lacks them all, and that is told with a few compares per
// sixteen bytes, fewer than the starts' pass makes.
bool holds_shape_byte(std::string_view text) {
#if defined(__SSE2__)
  // Of the sixteen places from `at`: the bytes, and with `bearer` (when
  // twenty-one bytes can be read) the 'b's with an 'r' five bytes on.
  const auto any_at = [](const char* at, bool bearer) {
    const __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const auto eq = [&](char c) { return _mm_cmpeq_epi8(raw, _mm_set1_epi8(c)); };
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_or_si128(eq('-'), eq('_')), _mm_or_si128(eq(':'), eq('='))),
                               _mm_or_si128(eq('A'), eq('J')));
    if (bearer) {
      const __m128i case_bit = _mm_set1_epi8(0x20);
      const __m128i later = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 5)), case_bit);
      hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(raw, case_bit), _mm_set1_epi8('b')),
                                            _mm_cmpeq_epi8(later, _mm_set1_epi8('r'))));
    }
    return _mm_movemask_epi8(hit) != 0;
  };
  if (text.size() >= 21) {
    std::size_t i = 0;
    for (; i + 21 <= text.size(); i += 16) {
      if (any_at(text.data() + i, true)) return true;
    }
    // The last places, in blocks that end with the text: those with five
    // bytes after them in full, the last sixteen by their bytes alone, as
    // no bearer starts in the last five.
    return i < text.size() &&
           (any_at(text.data() + text.size() - 21, true) || any_at(text.data() + text.size() - 16, false));
  }
  // A short text, from a copy padded with zero bytes, which are none of
  // those bytes.
  if (text.empty()) return false;
  char padded[40] = {};
  std::memcpy(padded, text.data(), text.size());
  return any_at(padded, true) || (text.size() > 16 && any_at(padded + 16, true));
#else
  if (text.find_first_of("-_:=AJ") != std::string_view::npos) return true;
  for (std::size_t i = 0; i + 5 < text.size(); ++i) {
    if (tavrin_platform::text::ascii_lower(text[i]) == 'b' && tavrin_platform::text::ascii_lower(text[i + 5]) == 'r') {
      return true;
    }
  }
  return false;
#endif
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
