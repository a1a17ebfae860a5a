// Small UTF-8 helpers: decoding to code points and trimming the Unicode
// White_Space characters (not only ASCII blanks).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrin_agent::unicode {

bool is_white_space(char32_t c);

// Decodes UTF-8; each invalid sequence becomes U+FFFD.
std::u32string decode_utf8(std::string_view s);
void append_utf8(std::string& out, char32_t c);

// `s` without leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

}  // namespace tavrin_agent::unicode
