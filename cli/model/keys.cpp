/*
 * Derives signing and box keys from 32-byte secrets and converts keys to and from text. A
 * KeyBundle runs derive() twice on its secret, under one label for the Ed25519 seed and another
 * for the X25519 scalar, so the same secret rebuilds the same bundle. Incoming key text passes
 * through unb64() and unb64_32(), and verifying_key() adds a curve check; the backup phrase has
 * its own Base32 path in both directions. Malformed text comes back as an Error, while a failed
 * derivation aborts the process.
 */
#include "cli/model/keys.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <sodium.h>

namespace tavrin::keys {
namespace {

void ensure_sodium() {
  // The static initialiser runs once, also when threads race here. sodium_init() returns 1 if the
  // library is already set up, so only a negative result counts as failure.
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("tavrin: libsodium failed to initialise\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "tavrin: %s\n", what);
  std::abort();
}

constexpr char kB32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The URL-safe alphabet: "+", "/" and "=" give -1.
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Lower case gives -1 as well, so callers must upper-case first.
int b32_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
// Zeroes the number's memory before freeing it.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr bn() {
  BIGNUM* b = BN_new();
  if (!b) fatal("out of memory");
  return BnPtr(b);
}

// RFC 8032 point decoding, as far as it decides validity: y is taken modulo
// p, and x^2 = (y^2 - 1) / (d y^2 + 1) must have a square root.
bool is_edwards_point(const Key32& bytes) {
  std::array<std::uint8_t, 32> be;
  // The key text is little-endian and BN_bin2bn reads big-endian, so the bytes are reversed. Byte
  // 31, whose top bit is the sign of x, lands in be[0].
  for (std::size_t i = 0; i < 32; ++i) be[i] = bytes[31 - i];
  const bool x_negative = (be[0] & 0x80) != 0;
  be[0] &= 0x7f;  // the sign bit of x

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  if (!ctx) fatal("out of memory");
  auto p = bn(), y = bn(), d = bn(), t = bn(), u = bn(), v = bn(), e = bn(), one = bn();
  // p = 2^255 - 19
  BN_set_word(t.get(), 19);
  BN_set_bit(p.get(), 255);
  // t holds 19 only up to this point; from here on it is scratch space.
  BN_sub(p.get(), p.get(), t.get());
  BN_one(one.get());
  // d = -121665 / 121666 mod p
  BN_set_word(t.get(), 121666);
  if (!BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get())) fatal("field arithmetic failed");
  BN_set_word(t.get(), 121665);
  BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get());
  // p - d negates the quotient, which supplies the minus sign of the constant.
  BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());

  BN_bin2bn(be.data(), 32, y.get());
  // Decoding refuses a y that is not reduced, so that each point has one
  // encoding (and each key one text).
  if (BN_cmp(y.get(), p.get()) >= 0) return false;
  BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get());                 // y^2
  BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get());      // y^2 - 1
  BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get());        // d y^2
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());      // d y^2 + 1
  // u is 0 when y is 1 or p - 1. This has to be settled before Euler's criterion, where 0 raised
  // to a power stays 0 and would be taken for a non-square.
  if (BN_is_zero(u.get())) return !x_negative;                      // x = 0 has no negative form
  // A zero denominator has no inverse, and the null result then means "not a point".
  if (!BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get())) return false;
  BN_mod_mul(t.get(), u.get(), v.get(), p.get(), ctx.get());        // x^2
  // Euler's criterion: (x^2)^((p-1)/2) is 1 for a square.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(u.get(), t.get(), e.get(), p.get(), ctx.get());
  return BN_is_one(u.get());
}

}  // namespace

void wipe(void* data, std::size_t size) { sodium_memzero(data, size); }

// The result depends on nothing but the secret, the salt and the label, so changing a label string
// changes every key derived under it.
Key32 derive(const Key32& secret, std::string_view label) {
  Key32 out;
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) fatal("HKDF is not available");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can be released before the
  // context is used.
  EVP_KDF_free(kdf);
  if (!ctx) fatal("out of memory");
  // A writable array because the parameter constructor takes a char*; the length 0 passed with it
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  // Stands in for the data pointer of an empty label, which may be null; the length passed is
  // still 0.
  static const char kEmpty[1] = {0};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kDeriveSalt.data()),
                                        kDeriveSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO,
                                        const_cast<char*>(label.empty() ? kEmpty : label.data()),
                                        label.size()),
      OSSL_PARAM_construct_end(),
  };
  const int rc = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (rc != 1) fatal("HKDF-SHA256 failed");
  return out;
}

Key32 random_key() {
  ensure_sodium();
  Key32 k;
  randombytes_buf(k.data(), k.size());
  return k;
}

// ---- BoxSecret ----

BoxSecret::BoxSecret(const Key32& secret) : secret_(secret) {
  ensure_sodium();
  // Clamps the scalar as RFC 7748 prescribes.
  if (crypto_scalarmult_base(public_.data(), secret_.data()) != 0) fatal("X25519 failed");
}

BoxSecret BoxSecret::generate() {
  Key32 s = random_key();
  BoxSecret out(s);
  // out keeps its own copy of the secret, so the local one can go.
  wipe(s);
  return out;
}

BoxSecret::~BoxSecret() { wipe(secret_); }

std::string BoxSecret::public_text() const { return b64(public_); }

// ---- bundles ----

KeyBundle::KeyBundle(const Key32& secret, std::string_view sign_label, std::string_view box_label)
    : secret_(secret), box_([&] {
        // A lambda, because BoxSecret has no default constructor and must be built in the
        // initialiser list, yet the derived key still has to be wiped after use.
        Key32 b = derive(secret, box_label);
        BoxSecret s(b);
        wipe(b);
        return s;
      }()) {
  ensure_sodium();
  Key32 seed = derive(secret_, sign_label);
  if (crypto_sign_seed_keypair(public_.data(), signing_.data(), seed.data()) != 0) fatal("Ed25519 failed");
  wipe(seed);
}

// box_ is not wiped here: its own destructor does that after this body has run.
KeyBundle::~KeyBundle() {
  wipe(secret_);
  wipe(signing_);
}

std::string KeyBundle::pubkey() const { return b64(public_); }

std::string KeyBundle::box_pubkey() const { return b64(box_.public_key()); }

// The detached signature is 64 bytes, which gives 86 base64url characters without padding.
std::string KeyBundle::sign(std::string_view message) const {
  std::array<std::uint8_t, crypto_sign_BYTES> sig;
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), signing_.data());
  return b64(sig);
}

// Identity and Machine pass different labels, so even one and the same secret would give them
// unrelated keys.
Identity::Identity(const Key32& master) : KeyBundle(master, kLabelIdentitySign, kLabelIdentityBox) {}
Identity Identity::from_master(const Key32& master) { return Identity(master); }

Machine::Machine(const Key32& secret) : KeyBundle(secret, kLabelMachineSign, kLabelMachineBox) {}
Machine Machine::from_secret(const Key32& secret) { return Machine(secret); }
Machine Machine::generate() {
  Key32 s = random_key();
  Machine m(s);
  wipe(s);
  return m;
}

// ---- text forms ----

std::string identity_id(std::string_view identity_pubkey) {
  ensure_sodium();
  std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(identity_pubkey.data()),
                     identity_pubkey.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(16);
  for (std::size_t i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

// The text must pass the strict decoding first, and its errors are handed on unchanged; the curve
// check runs only on exactly 32 bytes.
Result<VerifyingKey> verifying_key(std::string_view text) {
  auto key = unb64_32(text);
  if (!key) return key.error();
  if (!is_edwards_point(*key)) return Error{"signature error: Cannot decompress Edwards point"};
  return VerifyingKey{*key};
}

std::string b64(std::span<const std::uint8_t> bytes) {
  return tavrin_platform::base64url(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

Result<Bytes> unb64(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Checking every symbol first means the decoding loop below never meets a -1.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (b64_value(c) < 0) return Error{fmt::format("Invalid symbol {}, offset {}.", unsigned(c), i)};
  }
  // One leftover symbol carries 6 bits, too few for a byte, so no encoder produces this length.
  if (text.size() % 4 == 1) return Error{fmt::format("Invalid input length: {}", text.size())};
  Bytes out;
  out.reserve(text.size() * 3 / 4);
  // acc may overflow harmlessly: only its low bits are read. "TWE" is 19, 22, 4, or 18 bits: out
  // come 0x4D and 0x61, and 2 zero bits remain.
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char ch : text) {
    acc = (acc << 6) | std::uint32_t(b64_value(static_cast<unsigned char>(ch)));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero so that each byte string has one text. "TWF" ends in 5 instead of
  // 4, leaves the bits 01 and is refused at offset 2.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
    const std::size_t last = text.size() - 1;
    return Error{fmt::format("Invalid last symbol {}, offset {}.", unsigned(static_cast<unsigned char>(text[last])),
                             last)};
  }
  return out;
}

Result<Key32> unb64_32(std::string_view text) {
  auto bytes = unb64(text);
  if (!bytes) return bytes.error();
  if (bytes->size() != 32) {
    // The bytes may be a secret of the wrong length, so they are wiped on this path too.
    wipe(*bytes);
    return Error{"expected 32 bytes"};
  }
  Key32 out;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  wipe(*bytes);
  return out;
}

std::vector<std::string> phrase_from_secret(const Key32& master) {
  std::string text;
  // 52 characters is the exact final size, so the string never reallocates and leaves no stray
  // copy of the secret behind.
  text.reserve(52);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : master) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      text.push_back(kB32Alphabet[(acc >> bits) & 31]);
    }
  }
  // 256 bits make 51 full symbols with 1 bit over. Shifted up by 4, that bit becomes 0 or 16, so
  // the last symbol is "A" or "Q".
  if (bits > 0) text.push_back(kB32Alphabet[(acc << (5 - bits)) & 31]);
  std::vector<std::string> groups;
  groups.reserve(13);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::string g = text.substr(i, 4);
    for (char& c : g) {
      if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    groups.push_back(std::move(g));
  }
  wipe(text);
  return groups;
}

// Upper-cases letters, drops separators, then decodes Base32 strictly. The digits 0, 1, 8 and 9
// are kept on purpose of the check: they fail in b32_value() instead of vanishing unnoticed.
Result<Key32> secret_from_phrase(std::string_view phrase) {
  static const Error& kNotAPhrase = *new Error{"That does not look like a Tavrin backup phrase"};
  std::string text;
  text.reserve(phrase.size());
  for (const char ch : phrase) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'a' && c <= 'z') {
      text.push_back(char(c - 'a' + 'A'));
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      text.push_back(char(c));
    }
  }
  // These remainders cannot come from whole bytes: 1, 3 or 6 symbols hold 5, 15 or 30 bits,
  // leaving 5 or more spare, a whole symbol too many. A full phrase has 52 symbols, remainder 4.
  const std::size_t left = text.size() % 8;
  if (left == 1 || left == 3 || left == 6) {
    wipe(text);
    return kNotAPhrase;
  }
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  bool ok = true;
  for (const char ch : text) {
    const int v = b32_value(static_cast<unsigned char>(ch));
    if (v < 0) {
      ok = false;
      break;
    }
    acc = (acc << 5) | std::uint32_t(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(std::uint8_t((acc >> bits) & 0xff));
    }
  }
  // 52 symbols hold 260 bits, 4 more than the key, and those must be zero. A mistyped last symbol
  // such as "B" is refused here.
  if (ok && bits > 0 && (acc & ((1u << bits) - 1)) != 0) ok = false;
  wipe(text);
  if (!ok) {
    wipe(out);
    return kNotAPhrase;
  }
  // Well-formed Base32 of another length gets its own message: 48 symbols, one group short, decode
  // to 30 bytes.
  if (out.size() != 32) {
    wipe(out);
    return Error{"Backup phrase has the wrong length"};
  }
  Key32 key;
  std::copy(out.begin(), out.end(), key.begin());
  wipe(out);
  return key;
}

}  // namespace tavrin::keys
