// How a message repeats a text it could not read: between double quotes,
// with backslash, quote, tab, CR, LF and NUL escaped and other unprintable
// characters as \u{hex}.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

std::string quoted_text(std::string_view raw);

}  // namespace tavrin
