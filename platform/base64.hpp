// Base64 text of bytes (RFC 4648): the standard alphabet with "=" padding,
// and the URL-safe alphabet without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin_platform {

// Standard base64 (RFC 4648 alphabet, "=" padding).
std::string base64(std::string_view bytes);

// base64url (URL-safe alphabet, RFC 4648 section 5) without "=".
std::string base64url(std::string_view bytes);

// The bytes of unpadded base64url text; nothing when any character is
// outside the alphabet ("=" included) or the length cannot be one.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace tavrin_platform
