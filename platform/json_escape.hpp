// The pieces of JSON string escapes that every reader of JSON text here
// decodes the same way, strict or tolerant.
#pragma once

#include <optional>

#include "platform/text.hpp"

namespace tavrin_platform::json_escape {

// The character a one-letter escape (`\n`, `\"`, ...) stands for; none for
// any other letter, including `u`.
constexpr std::optional<char> simple(char32_t letter) {
  switch (letter) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// The value of one hexadecimal digit of a `\u` escape; -1 for any other
// character.
using text::hex_digit;

}  // namespace tavrin_platform::json_escape
