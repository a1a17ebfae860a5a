// JSON Schema patterns are ECMA-262 regular expressions (with Unicode
// property escapes); the validator runs them on RE2. This rewrites the
// forms the two spell differently, and the classes they define differently,
// into RE2's syntax with ECMA-262's meaning.
#pragma once

#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace tavrin_agent::schema {

using tavrin_platform::Err;
using tavrin_platform::Result;

// The RE2 text of an ECMA-262 pattern, or why it has none. What RE2 cannot
// do at all (lookaround, back-references, properties it does not know) is
// left as written, so that compiling the result fails rather than matching
// something else.
Result<std::string, std::string> ecma_to_re2(std::string_view pattern);

}  // namespace tavrin_agent::schema
