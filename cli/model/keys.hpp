// Key bundles derived from 32-byte secrets, the text forms of keys and bytes
// (base64url without padding), the identity id and the backup phrase.
//
// A bundle is an Ed25519 signing key and an X25519 box key, each derived from
// the bundle's secret by HKDF-SHA256 under its own label. The identity bundle
// comes from the master secret, a machine bundle from the Device's machine
// secret. Bundles never change after construction and wipe their secrets when
// they go away, so one bundle may be shared between threads freely.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.hpp"
#include "platform/result.hpp"

namespace tavrin::keys {

using tavrin_platform::Error;
using tavrin_platform::Result;

using Bytes = std::vector<std::uint8_t>;
using Key32 = std::array<std::uint8_t, 32>;

inline constexpr std::string_view kLabelIdentitySign = "identity/sign";
inline constexpr std::string_view kLabelIdentityBox = "identity/content-box";
inline constexpr std::string_view kLabelMachineSign = "machine/sign";
inline constexpr std::string_view kLabelMachineBox = "machine/box";
inline constexpr std::string_view kLabelPush = "push";

// The HKDF salt. Every build whose Devices share identities must use the same
// value, or a restored or paired Device derives other keys from one secret.
inline constexpr std::string_view kDeriveSalt = "tavrin/1";

// HKDF-SHA256 of the secret under the label: one 32-byte expansion block.
Key32 derive(const Key32& secret, std::string_view label);

// 32 bytes from the operating system's random source.
Key32 random_key();

// Overwrites a buffer with zeros in a way the compiler cannot drop.
void wipe(void* data, std::size_t size);
template <class C>
void wipe(C& c) {
  wipe(c.data(), c.size() * sizeof(*c.data()));
}

// An X25519 secret key with its public key. The secret is wiped on drop.
class BoxSecret {
 public:
  explicit BoxSecret(const Key32& secret);
  // A fresh one-time key from the random source.
  static BoxSecret generate();
  BoxSecret(const BoxSecret&) = default;
  BoxSecret& operator=(const BoxSecret&) = default;
  ~BoxSecret();

  const Key32& secret() const { return secret_; }
  const Key32& public_key() const { return public_; }
  // base64url of the public key.
  std::string public_text() const;

 private:
  Key32 secret_;
  Key32 public_;
};

// What the identity and machine bundles share: the secret they were built
// from, the Ed25519 key pair and the X25519 box key.
class KeyBundle {
 public:
  KeyBundle(const KeyBundle&) = default;
  KeyBundle& operator=(const KeyBundle&) = default;
  ~KeyBundle();

  // base64url of the 32-byte Ed25519 public key.
  std::string pubkey() const;
  // base64url of the 32-byte X25519 public key.
  std::string box_pubkey() const;
  // base64url of the 64-byte Ed25519 signature (pure, no prehash) over the
  // message bytes.
  std::string sign(std::string_view message) const;

  const Key32& secret() const { return secret_; }
  const Key32& signing_public() const { return public_; }
  const BoxSecret& box_secret() const { return box_; }

 protected:
  KeyBundle(const Key32& secret, std::string_view sign_label, std::string_view box_label);

 private:
  Key32 secret_;
  std::array<std::uint8_t, 64> signing_;  // seed followed by the public key
  Key32 public_;
  BoxSecret box_;
};

class Identity : public KeyBundle {
 public:
  static Identity from_master(const Key32& master);

 private:
  explicit Identity(const Key32& master);
};

class Machine : public KeyBundle {
 public:
  static Machine from_secret(const Key32& secret);
  static Machine generate();

 private:
  explicit Machine(const Key32& secret);
};

// An Ed25519 public key known to be a point of the curve.
struct VerifyingKey {
  Key32 bytes;
};

// 16 lowercase hex digits: the first 8 bytes of SHA-256 over the exact
// base64url text of the identity public key.
std::string identity_id(std::string_view identity_pubkey);

// unb64, exactly 32 bytes, and the bytes decompress to a curve point.
Result<VerifyingKey> verifying_key(std::string_view text);

// base64url (RFC 4648 section 5) without "=".
std::string b64(std::span<const std::uint8_t> bytes);
inline std::string b64(std::string_view bytes) { return tavrin_platform::base64url(bytes); }
// Strips every trailing "=", then decodes strictly.
Result<Bytes> unb64(std::string_view text);
// unb64 that must give exactly 32 bytes.
Result<Key32> unb64_32(std::string_view text);

// The master secret as 13 lower-case Base32 groups of 4 characters.
std::vector<std::string> phrase_from_secret(const Key32& master);
// Reads a phrase, ignoring case and everything but ASCII letters and digits.
Result<Key32> secret_from_phrase(std::string_view phrase);

}  // namespace tavrin::keys
