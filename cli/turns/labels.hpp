// Short texts the turn's tools show the model: excerpts of messages and
// labels of past moments in local time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::turns {

// White-space runs collapsed to one space, trimmed; when longer than
// `chars` characters, the first `chars` (trailing space removed) and "…".
std::string excerpt(std::string_view text, std::size_t chars);

// "today HH:MM" from the local midnight that starts today on, "yesterday
// HH:MM" in the 86400 seconds before it, else "YYYY-MM-DD HH:MM".
std::string when_label(std::int64_t at, std::int64_t now);

}  // namespace tavrin::turns
