// Terminal output cleaned the plain way, as an oracle for the cleaning:
// the bytes decoded to characters first, then read one character at a time
// by ECMA-48's shapes of control sequences, written onto the current line
// as a list of characters.
#pragma once

#include <string>
#include <string_view>

#include "support/reference_utf8.hpp"

namespace tavrin_test {

inline std::string reference_terminal_text(std::string_view bytes) {
  enum { kText, kEsc, kEscIntermediate, kCsi, kString, kStringEsc } state = kText;
  std::string done;        // lines ended by a line feed
  std::u32string line;     // the line being written
  bool carriage = false;   // a CR came: the next text starts the line again
  const std::u32string chars = reference_decode_utf8(bytes);
  std::size_t i = 0;
  while (i < chars.size()) {
    const char32_t c = chars[i];
    // A character that ends a sequence without belonging to it is left for
    // the text state to read.
    bool again = false;
    switch (state) {
      case kText:
        if (c == U'\n') {
          done += reference_encode_utf8(line) + "\n";
          line.clear();
          carriage = false;
        } else if (c == U'\r') {
          carriage = true;
        } else if (c == U'\b') {
          if (!line.empty()) line.pop_back();
        } else if (c == 0x1B) {
          state = kEsc;
        } else if (c == 0x9B) {
          state = kCsi;
        } else if (c == 0x90 || c == 0x98 || c == 0x9D || c == 0x9E || c == 0x9F) {  // DCS SOS OSC PM APC
          state = kString;
        } else if (c == U'\t' || (c >= 0x20 && c != 0x7F && !(c >= 0x80 && c <= 0x9F) &&
                                  !(c >= 0xFFF9 && c <= 0xFFFB))) {
          // Printable, tab included; other controls and the interlinear
          // annotation marks vanish.
          if (carriage) line.clear();
          carriage = false;
          line.push_back(c);
        }
        break;
      case kEsc:  // ESC: a string, a CSI, intermediates, or one final
        if (c == U'P' || c == U'X' || c == U']' || c == U'^' || c == U'_') {
          state = kString;
        } else if (c == U'[') {
          state = kCsi;
        } else if (c >= 0x20 && c <= 0x2F) {
          state = kEscIntermediate;
        } else {
          state = kText;
          again = !(c >= 0x30 && c <= 0x7E);
        }
        break;
      case kEscIntermediate:
        if (!(c >= 0x20 && c <= 0x2F)) {
          state = kText;
          again = !(c >= 0x30 && c <= 0x7E);
        }
        break;
      case kCsi:  // parameters and intermediates, then one final
        if (!(c >= 0x20 && c <= 0x3F)) {
          state = kText;
          again = !(c >= 0x40 && c <= 0x7E);
        }
        break;
      case kString:  // ended by BEL or ST; a line feed ends it and stays
        if (c == 0x07 || c == 0x9C) {
          state = kText;
        } else if (c == U'\n') {
          state = kText;
          again = true;
        } else if (c == 0x1B) {
          state = kStringEsc;
        }
        break;
      case kStringEsc:  // ESC \ is ST; any other character ends the string
        state = kText;
        again = c != U'\\';
        break;
    }
    if (!again) ++i;
  }
  return done + reference_encode_utf8(line);
}

}  // namespace tavrin_test
