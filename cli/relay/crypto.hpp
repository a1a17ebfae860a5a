// The two envelopes every relay blob travels in, and the wrappers that put a
// record's compact JSON into them.
//
// - The sealed box: anonymous encryption to one X25519 public key
//   (crypto_box_seal: a one-time key, XSalsa20-Poly1305); 48 bytes longer
//   than its plaintext. For what one Device alone may read.
// - The account-key envelope: XChaCha20-Poly1305 under the shared account
//   key, a fresh 24-byte nonce first, the payload's kind as associated data;
//   40 bytes longer than its plaintext. For what every Device reads.
//
// Nothing here keeps state or logs; callers add their own context.
#pragma once

#include <string>
#include <string_view>

#include "cli/model/keys.hpp"
#include "platform/record.hpp"

namespace tavrin::crypto {

using keys::BoxSecret;
using keys::Bytes;
using keys::Key32;
using tavrin_platform::Error;
using tavrin_platform::Result;

inline constexpr std::size_t kSealOverhead = 48;
inline constexpr std::size_t kEnvelopeOverhead = 40;

// Seals to the base64url text of an X25519 public key.
Result<Bytes> seal(std::string_view recipient, std::string_view plaintext);
Result<Bytes> unseal(const BoxSecret& secret, std::string_view sealed);

Result<Bytes> encrypt(const Key32& key, std::string_view kind, std::string_view plaintext);
// The same envelope made where the plaintext lies, for plaintexts too large
// to hold twice (a 100 MB attachment): `envelope` holds kEnvelopeNonce
// spare bytes, the plaintext, then kEnvelopeOverhead - kEnvelopeNonce spare
// bytes, and is turned into the envelope of that plaintext.
inline constexpr std::size_t kEnvelopeNonce = 24;
Result<void> encrypt_in_place(const Key32& key, std::string_view kind, Bytes& envelope);
Result<Bytes> decrypt(const Key32& key, std::string_view kind, std::string_view envelope);

// The record's compact JSON, and the record read strictly from JSON text;
// a reader's error comes back as its message.
template <class T>
std::string record_json(const T& record) {
  return tavrin_platform::record::to_text(record);
}
template <class T>
Result<T> read_record(std::string_view text) {
  try {
    return tavrin_platform::record::from_text<T>(text);
  } catch (const tavrin_platform::record::Error& e) {
    return Error{e.what()};
  }
}

inline std::string_view as_text(const Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Overwrites and frees a plaintext buffer once it has been used.
void drop_plaintext(std::string& s);
void drop_plaintext(Bytes& b);

template <class T>
Result<Bytes> seal_json(std::string_view recipient, const T& record) {
  std::string json = record_json(record);
  auto out = seal(recipient, json);
  drop_plaintext(json);
  return out;
}

template <class T>
Result<T> unseal_json(const BoxSecret& secret, std::string_view sealed) {
  auto plain = unseal(secret, sealed);
  if (!plain) return plain.error();
  auto record = read_record<T>(as_text(*plain));
  drop_plaintext(*plain);
  return record;
}

template <class T>
Result<Bytes> encrypt_json(const Key32& key, std::string_view kind, const T& record) {
  std::string json = record_json(record);
  auto out = encrypt(key, kind, json);
  drop_plaintext(json);
  return out;
}

template <class T>
Result<T> decrypt_json(const Key32& key, std::string_view kind, std::string_view envelope) {
  auto plain = decrypt(key, kind, envelope);
  if (!plain) return plain.error();
  auto record = read_record<T>(as_text(*plain));
  drop_plaintext(*plain);
  return record;
}

}  // namespace tavrin::crypto
