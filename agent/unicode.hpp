// The agent's UTF-8 helpers: the shared ones of the platform layer, under
// the names agent code has always used, and decoding to code points.
#pragma once

#include <string>
#include <string_view>

#include "platform/unicode.hpp"

namespace tavrin_agent::unicode {

using tavrin_platform::unicode::append_utf8;
using tavrin_platform::unicode::is_white_space;
using tavrin_platform::unicode::trim;

// Decodes UTF-8; each byte of an invalid sequence becomes one U+FFFD.
std::u32string decode_utf8(std::string_view s);

}  // namespace tavrin_agent::unicode
