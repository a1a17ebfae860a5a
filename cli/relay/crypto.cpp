/*
 * Makes and opens the two relay envelopes with libsodium and returns an Error for input it
 * refuses. encrypt() and encrypt_in_place() share seal_envelope(), which lays out nonce,
 * ciphertext and tag as decrypt() expects them. Each function sizes or checks its buffer before
 * the libsodium call, which writes through a raw pointer without knowing the room there.
 */
#include "cli/relay/crypto.hpp"

#include <sodium.h>

namespace tavrin::crypto {
namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

void drop_plaintext(std::string& s) {
  // Wiped first, since after clear() the size is 0 and the old bytes are out of reach.
  keys::wipe(s);
  s.clear();
  s.shrink_to_fit();
}

void drop_plaintext(Bytes& b) {
  keys::wipe(b);
  b.clear();
  b.shrink_to_fit();
}

Result<Bytes> seal(std::string_view recipient, std::string_view plaintext) {
  auto pk = keys::unb64_32(recipient);
  if (!pk) return pk.error();
  // sodium_init() gives 1 when it has already run, so only a negative value is a failure.
  if (sodium_init() < 0) return Error{"seal failed"};
  Bytes out(plaintext.size() + crypto_box_SEALBYTES);
  if (crypto_box_seal(out.data(), u8(plaintext), plaintext.size(), pk->data()) != 0) {
    return Error{"seal failed"};
  }
  return out;
}

Result<Bytes> unseal(const BoxSecret& secret, std::string_view sealed) {
  // Input too short to be a box gets the same error as a box that does not open.
  static const Error& kNotOurs = *new Error{"unseal failed: not addressed to this key"};
  if (sealed.size() < crypto_box_SEALBYTES) return kNotOurs;
  // One spare byte keeps the output pointer valid for an empty plaintext.
  Bytes out(sealed.size() - crypto_box_SEALBYTES + 1);
  if (crypto_box_seal_open(out.data(), u8(sealed), sealed.size(), secret.public_key().data(),
                           secret.secret().data()) != 0) {
    return kNotOurs;
  }
  // Drops the spare byte: 53 sealed bytes carry 5, so the buffer is made 6 long and ends at 5.
  out.pop_back();
  return out;
}

namespace {

// Writes a fresh nonce and the ciphertext with its tag of the `size` bytes
// at `plaintext` into `out` (kEnvelopeOverhead bytes more); `plaintext` may
// be `out` + kEnvelopeNonce itself.
bool seal_envelope(const Key32& key, std::string_view kind, const unsigned char* plaintext, std::size_t size,
                   unsigned char* out) {
  static_assert(kEnvelopeNonce == crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
  static_assert(kEnvelopeOverhead == kEnvelopeNonce + crypto_aead_xchacha20poly1305_ietf_ABYTES);
  if (sodium_init() < 0) return false;
  // The nonce must be fresh for each envelope, since a repeat under the same key breaks the
  // encryption.
  randombytes_buf(out, kEnvelopeNonce);
  unsigned long long written = 0;
  return crypto_aead_xchacha20poly1305_ietf_encrypt(out + kEnvelopeNonce, &written, plaintext, size, u8(kind),
                                                    kind.size(), nullptr, out, key.data()) == 0 &&
         written == size + crypto_aead_xchacha20poly1305_ietf_ABYTES;
}

}  // namespace

Result<Bytes> encrypt(const Key32& key, std::string_view kind, std::string_view plaintext) {
  Bytes out(plaintext.size() + kEnvelopeOverhead);
  if (!seal_envelope(key, kind, u8(plaintext), plaintext.size(), out.data())) return Error{"encryption failed"};
  return out;
}

Result<void> encrypt_in_place(const Key32& key, std::string_view kind, Bytes& envelope) {
  // With a 10-byte plaintext the buffer is 24 + 10 + 16 = 50 bytes; one of exactly 40 holds an
  // empty plaintext.
  if (envelope.size() < kEnvelopeOverhead) return Error{"encryption failed"};
  // libsodium encrypts in place when the output is the input itself.
  unsigned char* plaintext = envelope.data() + kEnvelopeNonce;
  if (!seal_envelope(key, kind, plaintext, envelope.size() - kEnvelopeOverhead, envelope.data()))
    return Error{"encryption failed"};
  return {};
}

Result<Bytes> decrypt(const Key32& key, std::string_view kind, std::string_view envelope) {
  constexpr std::size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
  // Up to 24 bytes are too short, 25 to 39 fail as undecryptable, and 40 can carry an empty
  // plaintext.
  if (envelope.size() < kNonce + 1) return Error{"envelope too short"};
  static const Error& kFailed = *new Error{"decryption failed"};
  if (sodium_init() < 0) return kFailed;
  const std::size_t body = envelope.size() - kNonce;
  if (body < crypto_aead_xchacha20poly1305_ietf_ABYTES) return kFailed;
  Bytes out(body - crypto_aead_xchacha20poly1305_ietf_ABYTES + 1);
  unsigned long long written = 0;
  // The kind is authenticated with the ciphertext, so an envelope made for another kind fails just
  // like one under another key.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, u8(envelope) + kNonce, body,
                                                 u8(kind), kind.size(), u8(envelope), key.data()) != 0) {
    return kFailed;
  }
  // Cuts the spare byte: a 45-byte envelope has a body of 21, so 6 bytes are reserved and 5
  // written.
  out.resize(written);
  return out;
}

}  // namespace tavrin::crypto
