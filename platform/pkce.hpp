// The PKCE values of one browser sign-in attempt (RFC 7636, method S256).
#pragma once

#include <string>

namespace tavrin_platform {

// The values of one sign-in attempt; made fresh for every attempt and never
// stored.
struct PkceFlow {
  std::string verifier;   // base64url of 64 random bytes: 86 characters
  std::string challenge;  // base64url of SHA-256 over the verifier's text: 43 characters
  std::string state;      // base64url of 32 further random bytes: 43 characters

  // Draws the random bytes from the system's secure source.
  static PkceFlow create();
};

}  // namespace tavrin_platform
