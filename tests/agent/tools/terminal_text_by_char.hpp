// The cleaning read one character at a time, as the fast reading must
// answer: decoded, one state change per character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unicode.hpp"

namespace tavrin_test {

namespace reference_terminal {

namespace unicode = tavrin_platform::unicode;

// Decodes one character at `i` and advances `i`; an invalid sequence gives
// U+FFFD and advances past its longest valid prefix (at least one byte).
inline std::uint32_t next_char(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  char32_t c;
  std::size_t bad;
  const std::size_t n = unicode::decode_at(s, i, c, bad);
  i += n == 0 ? bad : n;
  return n == 0 ? unicode::kReplacement : c;
}

enum class Mode {
  Text,
  Escape,        // after ESC
  Intermediate,  // ESC followed by intermediate characters
  String,        // DCS, SOS, OSC, PM or APC body
  StringEscape,  // ESC inside a string sequence
  Control,       // CSI parameters and intermediates
};

inline bool is_dropped(std::uint32_t c) {
  return c <= 0x08 || (c >= 0x0B && c <= 0x1F) || (c >= 0x7F && c <= 0x9F) || (c >= 0xFFF9 && c <= 0xFFFB);
}

// Printable ASCII and tab: the common case, copied without decoding.
inline bool is_plain(unsigned char b) { return (b >= 0x20 && b < 0x7F) || b == '\t'; }

inline std::string terminal_text_by_char(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t line_start = 0;
  bool pending_cr = false;
  Mode mode = Mode::Text;
  std::size_t i = 0;
  const std::size_t n = bytes.size();

  while (i < n) {
    // Fast path: a run of printable ASCII in plain text.
    if (mode == Mode::Text && is_plain(static_cast<unsigned char>(bytes[i]))) {
      if (pending_cr) {
        out.resize(line_start);
        pending_cr = false;
      }
      std::size_t run = i + 1;
      while (run < n && is_plain(static_cast<unsigned char>(bytes[run]))) ++run;
      out.append(bytes.data() + i, run - i);
      i = run;
      continue;
    }
    std::uint32_t c = next_char(bytes, i);
    // A character that ends a sequence without belonging to it goes round
    // again in text mode.
    for (;;) {
      switch (mode) {
        case Mode::Text:
          if (c == '\n') {
            out.push_back('\n');
            line_start = out.size();
            pending_cr = false;
          } else if (c == '\r') {
            pending_cr = true;
          } else if (c == 0x08) {
            if (out.size() > line_start) {
              std::size_t k = out.size() - 1;
              while (k > line_start && (static_cast<unsigned char>(out[k]) & 0xC0) == 0x80) --k;
              out.resize(k);
            }
          } else if (c == 0x1B) {
            mode = Mode::Escape;
          } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {
            mode = Mode::String;
          } else if (c == 0x9B) {
            mode = Mode::Control;
          } else if (is_dropped(c)) {
            // control characters vanish
          } else {
            if (pending_cr) {
              out.resize(line_start);
              pending_cr = false;
            }
            unicode::append_utf8(out, c);
          }
          break;
        case Mode::Escape:
          if (c == 'P' || c == 'X' || c == ']' || c == '^' || c == '_') {
            mode = Mode::String;
          } else if (c == '[') {
            mode = Mode::Control;
          } else if (c >= 0x20 && c <= 0x2F) {
            mode = Mode::Intermediate;
          } else if (c >= 0x30 && c <= 0x7E) {
            mode = Mode::Text;
          } else {
            mode = Mode::Text;
            continue;
          }
          break;
        case Mode::Intermediate:
          if (c >= 0x20 && c <= 0x2F) {
            // still intermediate
          } else if (c >= 0x30 && c <= 0x7E) {
            mode = Mode::Text;
          } else {
            mode = Mode::Text;
            continue;
          }
          break;
        case Mode::String:
          if (c == 0x07 || c == 0x9C) {
            mode = Mode::Text;
          } else if (c == '\n') {
            mode = Mode::Text;
            continue;
          } else if (c == 0x1B) {
            mode = Mode::StringEscape;
          }
          break;
        case Mode::StringEscape:
          mode = Mode::Text;
          if (c != '\\') continue;
          break;
        case Mode::Control:
          if (c >= 0x20 && c <= 0x3F) {
            // parameters and intermediates
          } else if (c >= 0x40 && c <= 0x7E) {
            mode = Mode::Text;
          } else {
            mode = Mode::Text;
            continue;
          }
          break;
      }
      break;
    }
  }
  return out;
}

}  // namespace reference_terminal

using reference_terminal::terminal_text_by_char;

}  // namespace tavrin_test
