// Unsigned JSON Web Tokens for tests of code that reads token claims.
#pragma once

#include <string>
#include <string_view>

#include <sodium.h>

#include "platform/json.hpp"

namespace tavrin_test {

// base64url without padding.
inline std::string base64url(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(out.find('\0'));
  return out;
}

// "{header}.{claims}.sig" with the claims as base64url JSON.
inline std::string make_jwt(const tavrin_platform::Json& claims) {
  return base64url(R"({"alg":"none"})") + "." + base64url(tavrin_platform::to_compact(claims)) + ".sig";
}

}  // namespace tavrin_test
