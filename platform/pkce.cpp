/*
 * Draws a random verifier and state and hashes the verifier into the challenge, starting libsodium
 * first because the draws and the hash rest on it.
 */
#include "platform/pkce.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

#include <sodium.h>

#include "platform/base64.hpp"

namespace tavrin_platform {

namespace {

std::string random_base64url(std::size_t n) {
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::string out = base64url(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

}  // namespace

PkceFlow PkceFlow::create() {
  // sodium_init returns 1 when the library is already set up, so only a negative result is a
  // failure and later flows pass here too.
  if (sodium_init() < 0) throw std::runtime_error("The secure random source is unavailable");
  PkceFlow flow;
  flow.verifier = random_base64url(64);
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(flow.verifier.data()),
                     flow.verifier.size());
  flow.challenge = base64url(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
  flow.state = random_base64url(32);
  return flow;
}

}  // namespace tavrin_platform
