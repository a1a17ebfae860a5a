// Key derivation, bundles, base64url, the identity id and the backup phrase,
// checked against the openssl command line and raw libsodium.
#include "cli/model/keys.hpp"

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <sodium.h>

#include "support/temp_dir.hpp"

namespace tavrin::keys {
namespace {

// Only standard output is captured, and the command goes through the shell, so pipes work. Either
// a failed start or a non-zero exit status throws, which ends the calling test.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("popen failed: " + cmd);
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the child and returns its status. It comes after the read loop because a
  // child still writing could otherwise meet a closed pipe.
  const int rc = ::pclose(p);
  if (rc != 0) throw std::runtime_error("command failed: " + cmd);
  return out;
}

std::string hex(std::span<const std::uint8_t> b) {
  static constexpr char k[] = "0123456789abcdef";
  std::string s;
  for (auto c : b) {
    // High nibble first, so 0xa7 becomes "a7", the order unhex reads back.
    s.push_back(k[c >> 4]);
    s.push_back(k[c & 15]);
  }
  return s;
}

// Everything that is not a hex digit is dropped before pairing, so the colons and newline in
// openssl's output ("AB:CD\n") need no handling of their own.
Bytes unhex(const std::string& s) {
  Bytes out;
  std::string digits;
  for (char c : s) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits.push_back(c);
  }
  // The bound i + 1 keeps each pair complete; a lone last digit is ignored.
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

Key32 to_key(const Bytes& b) {
  Key32 k{};
  // EXPECT_EQ records a failure but carries on, so the copy below is capped at the real size and
  // the zeroed key fills the rest.
  EXPECT_EQ(b.size(), 32u);
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), k.begin());
  return k;
}

// Builds a repeatable key whose 32 bytes all differ, since the step 7 is odd. The sum wraps at
// 256: with start 200, byte 8 is 200 + 56 = 256, stored as 0.
Key32 key_from(std::uint8_t start) {
  Key32 k;
  for (std::size_t i = 0; i < 32; ++i) k[i] = std::uint8_t(start + i * 7);
  return k;
}

// HKDF-SHA256 as the openssl command computes it.
Key32 openssl_hkdf(const Key32& secret, std::string_view label) {
  // The secret travels as hex, while salt and label are passed as plain text. They stand unquoted
  // in a shell command, so a label with spaces or shell characters would need quoting here.
  const std::string cmd = "openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:" + hex(secret) +
                          " -kdfopt salt:" + std::string(kDeriveSalt) + " -kdfopt info:" + std::string(label) +
                          " HKDF";
  return to_key(unhex(run(cmd)));
}

// The public key openssl computes for a raw Ed25519 or X25519 private key.
Key32 openssl_public(const Key32& priv, bool ed25519) {
  tavrin_test::TempDir dir;
  // Each prefix is 16 bytes, and the raw 32-byte key completes a 48-byte DER file. The prefixes
  // differ in one byte, so the same raw bytes can be read as either key type.
  const std::string prefix = ed25519 ? "302e020100300506032b657004220420" : "302e020100300506032b656e04220420";
  Bytes der = unhex(prefix + hex(priv));
  {
    // The inner scope closes the stream, flushing the file to disk before openssl opens it.
    std::ofstream f(dir / "key.der", std::ios::binary);
    f.write(reinterpret_cast<const char*>(der.data()), std::streamsize(der.size()));
  }
  run("openssl pkey -inform DER -in " + (dir / "key.der").string() + " -pubout -outform DER -out " +
      (dir / "pub.der").string());
  std::string pub = dir.read("pub.der");
  // The DER output is a 12-byte header followed by the 32-byte key, hence 44 bytes and the copy
  // from the tail below.
  EXPECT_EQ(pub.size(), 44u);
  Key32 k{};
  std::copy_n(pub.end() - 32, 32, k.begin());
  return k;
}

TEST(Derive, MatchesOpensslHkdfForEveryLabel) {
  // The last start value makes key_from wrap past 255, so the secrets include both low and high
  // bytes.
  for (std::uint8_t start : {0, 1, 200}) {
    const Key32 secret = key_from(start);
    std::vector<Key32> outs;
    for (auto label : {kLabelIdentitySign, kLabelIdentityBox, kLabelMachineSign, kLabelMachineBox, kLabelPush}) {
      const Key32 ours = derive(secret, label);
      EXPECT_EQ(hex(ours), hex(openssl_hkdf(secret, label))) << label;
      EXPECT_EQ(ours, derive(secret, label));
      // Compares with the keys of the earlier labels for the same secret; outs starts empty for
      // each secret. Two labels giving one key would let signing and box keys coincide.
      for (const auto& o : outs) EXPECT_NE(o, ours);
      outs.push_back(ours);
    }
  }
}

TEST(Bundles, PublicKeysMatchOpensslFromIndependentlyDerivedSeeds) {
  const Key32 secret = key_from(42);
  const Identity id = Identity::from_master(secret);
  const Machine m = Machine::from_secret(secret);

  // Labels are written out here instead of using the kLabel constants. Changing a constant would
  // alter the keys of every existing secret, and this test would then fail.
  EXPECT_EQ(id.pubkey(), b64(openssl_public(openssl_hkdf(secret, "identity/sign"), true)));
  EXPECT_EQ(id.box_pubkey(), b64(openssl_public(openssl_hkdf(secret, "identity/content-box"), false)));
  EXPECT_EQ(m.pubkey(), b64(openssl_public(openssl_hkdf(secret, "machine/sign"), true)));
  EXPECT_EQ(m.box_pubkey(), b64(openssl_public(openssl_hkdf(secret, "machine/box"), false)));
  EXPECT_EQ(id.secret(), secret);

  // Two Devices restoring the same master secret get the same keys.
  const Identity again = Identity::from_master(secret);
  EXPECT_EQ(again.pubkey(), id.pubkey());
  EXPECT_EQ(again.box_pubkey(), id.box_pubkey());
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  EXPECT_EQ(id.pubkey().size(), 43u);
}

TEST(Bundles, SignatureVerifiesWithLibsodiumAndGenerateDiffers) {
  const Machine m = Machine::generate();
  // The explicit length 18 (9 + 1 + 8) keeps the embedded nul and the text after it; without it
  // the string would end at "challenge".
  const std::string msg = std::string("challenge\0with nul", 18);
  const std::string sig = m.sign(msg);
  // A 64-byte signature is 512 bits, which needs 86 unpadded base64url characters.
  ASSERT_EQ(sig.size(), 86u);
  auto raw = unb64(sig);
  ASSERT_TRUE(raw.ok());
  auto pk = unb64_32(m.pubkey());
  ASSERT_TRUE(pk.ok());
  // libsodium returns 0 for a valid signature and -1 otherwise, so the second check with another
  // message must be non-zero.
  EXPECT_EQ(crypto_sign_verify_detached(raw->data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(),
                                        pk->data()),
            0);
  EXPECT_NE(crypto_sign_verify_detached(raw->data(), reinterpret_cast<const unsigned char*>("other"), 5, pk->data()),
            0);
  EXPECT_NE(Machine::generate().pubkey(), m.pubkey());
}

TEST(Base64Url, MatchesLibsodiumEncoderAndRoundTrips) {
  Bytes data;
  // One byte is appended at the end of each pass, so pass n encodes n bytes. Lengths 0 to 70 cover
  // each remainder modulo 3, where the final group differs.
  for (int n = 0; n <= 70; ++n) {
    std::string expect(sodium_base64_encoded_len(data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(expect.data(), expect.size(), data.data(), data.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    // The length libsodium reports includes the terminating nul, which is trimmed before
    // comparing.
    expect.resize(std::strlen(expect.c_str()));
    const std::string ours = b64(data);
    EXPECT_EQ(ours, expect);
    EXPECT_EQ(ours.find('='), std::string::npos);
    // Trailing padding is optional and its amount is not checked: even four signs, which no
    // encoder writes, decode to the same bytes.
    for (const std::string& text : {ours, ours + "=", ours + "==", ours + "===="}) {
      auto back = unb64(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.message();
      EXPECT_EQ(*back, data);
    }
    data.push_back(std::uint8_t(n * 37 + 11));
  }
  EXPECT_EQ(b64(Bytes(32, 0xff)).size(), 43u);
  EXPECT_EQ(b64(Bytes(64, 0xff)).size(), 86u);
}

TEST(Base64Url, StrictDecodingErrors) {
  // Offsets count from zero and symbols are given as character codes. Trailing '=' is stripped
  // before the length is judged, so "abcde==" reports 5, but an '=' inside the text is a bad
  // symbol. Five characters cannot be a valid length, as one left over carries only 6 bits.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"ab+d", "Invalid symbol 43, offset 2."},
      {"abc/", "Invalid symbol 47, offset 3."},
      {"ab d", "Invalid symbol 32, offset 2."},
      {"ab=d", "Invalid symbol 61, offset 2."},
      {"abcde", "Invalid input length: 5"},
      {"abcde==", "Invalid input length: 5"},
      {"AB", "Invalid last symbol 66, offset 1."},  // 'B' leaves a set bit past the byte
      {"AAB", "Invalid last symbol 66, offset 2."},
  };
  for (const auto& c : cases) {
    auto r = unb64(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
  // Padding alone strips to nothing, which is valid and decodes to zero bytes.
  for (const char* empty : {"", "=", "==="}) {
    auto r = unb64(empty);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->empty());
  }
  EXPECT_EQ(unb64_32("").message(), "expected 32 bytes");
  EXPECT_EQ(unb64_32(b64(Bytes(31, 1))).message(), "expected 32 bytes");
  EXPECT_EQ(unb64_32(b64(Bytes(33, 1))).message(), "expected 32 bytes");
  // Replacing the first character keeps the length at 43, so the bad symbol is the only fault, and
  // its error comes through unb64_32 unchanged.
  EXPECT_EQ(unb64_32("+" + b64(Bytes(32, 1)).substr(1)).message(), "Invalid symbol 43, offset 0.");
  EXPECT_TRUE(unb64_32(b64(Bytes(32, 1)) + "=").ok());
}

TEST(IdentityId, IsSha256PrefixOfTheExactText) {
  const std::string pk = Identity::from_master(key_from(9)).pubkey();
  std::array<std::uint8_t, 32> digest;
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(pk.data()), pk.size());
  const std::string id = identity_id(pk);
  // The id is the first 8 digest bytes as 16 hex digits. The hash covers the base64url text, not
  // the decoded key, so adding '=' gives another id although both texts decode alike.
  EXPECT_EQ(id, hex(std::span(digest).first(8)));
  EXPECT_EQ(id.size(), 16u);
  EXPECT_NE(identity_id(pk + "="), id);
  // Independently, through the openssl command.
  tavrin_test::TempDir dir;
  dir.write("pk", pk);
  // With -r the digest is printed first on the line, so its first 16 characters can be compared
  // directly.
  const std::string dgst = run("openssl dgst -sha256 -r " + (dir / "pk").string());
  EXPECT_EQ(dgst.substr(0, 16), id);
}

// Whether some x satisfies the Edwards equation for this y.
bool has_x_coordinate(unsigned y) {
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *d = BN_new(), *t = BN_new(), *u = BN_new(), *v = BN_new(), *yy = BN_new(), *r = BN_new();
  BN_set_bit(p, 255);
  BN_sub_word(p, 19);
  // Computes the curve constant d = -121665/121666 mod p: invert 121666, multiply by 121665, then
  // subtract from p.
  BN_set_word(t, 121666);
  BN_mod_inverse(d, t, p, ctx);
  BN_mul_word(d, 121665);
  BN_mod_sub(d, p, d, p, ctx);
  BN_set_word(yy, y);
  BN_mod_sqr(t, yy, p, ctx);
  BN_copy(u, t);
  // Plain subtraction is enough because the caller starts at y = 2, so y^2 is at least 4 and u
  // stays positive.
  BN_sub_word(u, 1);
  BN_mod_mul(v, d, t, p, ctx);
  BN_add_word(v, 1);
  BN_mod_inverse(v, v, p, ctx);
  // t now holds u / v, the value x^2 must have. It must survive until the comparison below, while
  // u is free to be reused.
  BN_mod_mul(t, u, v, p, ctx);
  BIGNUM* root = BN_mod_sqrt(r, t, p, ctx);
  // BN_mod_sqrt may hand back a value that is no root; square it to be sure.
  bool ok = false;
  if (root) {
    BN_mod_sqr(u, r, p, ctx);
    ok = BN_cmp(u, t) == 0;
  }
  // A missing root leaves an entry in OpenSSL's error queue; clearing it keeps it from surfacing
  // in a later call.
  ERR_clear_error();
  // root is either null or the same object as r, so it is not freed separately.
  for (BIGNUM* b : {p, d, t, u, v, yy, r}) BN_free(b);
  BN_CTX_free(ctx);
  return ok;
}

TEST(VerifyingKey, AcceptsCurvePointsAndRejectsOthers) {
  const Machine m = Machine::from_secret(key_from(3));
  auto ok = verifying_key(m.pubkey());
  ASSERT_TRUE(ok.ok()) << ok.message();
  EXPECT_EQ(b64(ok->bytes), m.pubkey());

  // For small y values the oracle is OpenSSL's modular square root of
  // (y^2 - 1) / (d y^2 + 1); points libsodium accepts must be accepted too.
  int rejected = 0;
  for (int y = 2; y < 200; ++y) {
    Key32 enc{};
    // y stays below 200 and fits the lowest byte; the zero top byte also leaves the sign bit
    // clear.
    enc[0] = std::uint8_t(y);
    auto r = verifying_key(b64(enc));
    EXPECT_EQ(r.ok(), has_x_coordinate(y)) << "y=" << y;
    // The check runs one way only, because libsodium also refuses points of small order or outside
    // the main subgroup, which verifying_key may accept.
    if (crypto_core_ed25519_is_valid_point(enc.data()) == 1) {
      EXPECT_TRUE(r.ok()) << "y=" << y;
    }
    if (!r.ok()) {
      EXPECT_EQ(r.message(), "signature error: Cannot decompress Edwards point");
      ++rejected;
    }
  }
  // Guards against a loop that never meets a refusal and so would not exercise the error text.
  EXPECT_GT(rejected, 10);
  EXPECT_EQ(verifying_key(b64(Bytes(31, 0))).message(), "expected 32 bytes");
  EXPECT_EQ(verifying_key("a+").message(), "Invalid symbol 43, offset 1.");
}

TEST(VerifyingKey, RefusesEncodingsThatDecodingRefuses) {
  // Little-endian y with the sign of x in the top bit; p = 2^255 - 19.
  const auto enc = [](std::uint8_t low, std::uint8_t middle, std::uint8_t top) {
    Key32 k;
    // The fill must come first, since the two lines after it overwrite the end bytes.
    k.fill(middle);
    k[0] = low;
    k[31] = top;
    return b64(k);
  };
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // p - 1 ends in 0xec because 256 - 20 = 236. With x = 0 there is no negative twin, so a set sign
  // bit is refused; at y = 0 there are two roots, so both signs pass. Values of y from p upward
  // are refused even when their reduced form is a point.
  const Case cases[] = {
      {"y = 1, x = 0 (the neutral point)", enc(0x01, 0x00, 0x00), true},
      {"y = 1 with the sign bit set", enc(0x01, 0x00, 0x80), false},
      {"y = p - 1, x = 0", enc(0xec, 0xff, 0x7f), true},
      {"y = p - 1 with the sign bit set", enc(0xec, 0xff, 0xff), false},
      {"y = 0, a point with x a root of -1", enc(0x00, 0x00, 0x00), true},
      {"y = 0 with the sign bit set", enc(0x00, 0x00, 0x80), true},
      {"y = p, the unreduced form of y = 0", enc(0xed, 0xff, 0x7f), false},
      {"y = p + 1, the unreduced form of y = 1", enc(0xee, 0xff, 0x7f), false},
      {"y = 2^255 - 1", enc(0xff, 0xff, 0x7f), false},
      {"y = 2^255 - 1 with the sign bit set", enc(0xff, 0xff, 0xff), false},
  };
  for (const auto& c : cases) {
    auto r = verifying_key(c.text);
    EXPECT_EQ(r.ok(), c.ok) << c.what;
    if (!r.ok()) {
      EXPECT_EQ(r.message(), "signature error: Cannot decompress Edwards point") << c.what;
    }
  }
}

std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) s += (i ? sep : "") + v[i];
  return s;
}

TEST(Phrase, MatchesBase32AndReadsEverySpelling) {
  for (std::uint8_t start : {0, 77, 255}) {
    const Key32 secret = start == 0 ? Key32{} : key_from(start);
    const auto groups = phrase_from_secret(secret);
    // 256 bits at 5 bits a character need 52 characters, which makes 13 groups of four.
    ASSERT_EQ(groups.size(), 13u);
    for (const auto& g : groups) {
      ASSERT_EQ(g.size(), 4u);
      for (char c : g) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7')) << g;
    }
    // The last character carries one real bit and four zero bits, so its value is 0 ('a') or 16
    // ('q').
    EXPECT_TRUE(groups.back().back() == 'a' || groups.back().back() == 'q');

    // The coreutils encoder, lower-cased and unpadded, gives the same text.
    tavrin_test::TempDir dir;
    dir.write("s", std::string(secret.begin(), secret.end()));
    std::string ref = run("base32 -w0 " + (dir / "s").string() + " | tr -d = | tr A-Z a-z");
    EXPECT_EQ(join(groups, ""), ref);

    std::string upper = join(groups, "-");
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // Case, spaces, hyphens, commas, newlines, a full stop and non-ASCII bytes must not change the
    // secret that is read.
    for (const std::string& text : {join(groups, " "), join(groups, "-"), upper, join(groups, ""),
                                    "  " + join(groups, ",\n") + ". \xc3\xa9"}) {
      auto back = secret_from_phrase(text);
      ASSERT_TRUE(back.ok()) << text << ": " << back.message();
      EXPECT_EQ(*back, secret);
    }
  }
}

TEST(Phrase, Errors) {
  const std::string good = join(phrase_from_secret(key_from(5)), "");
  const std::string not_phrase = "That does not look like a Tavrin backup phrase";
  const std::string wrong_len = "Backup phrase has the wrong length";
  // Digits outside the alphabet are refused, not skipped like separators. A final "b" sets a bit
  // that must be zero, and 51 characters is no possible base32 length. 48 characters decode
  // properly but to 30 bytes, so they get the length error instead.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {good.substr(0, 10) + "0" + good.substr(11), not_phrase},
      {good.substr(0, 10) + "1" + good.substr(11), not_phrase},
      {good.substr(0, 10) + "8" + good.substr(11), not_phrase},
      {good.substr(0, 10) + "9" + good.substr(11), not_phrase},
      {good.substr(0, 51) + "b", not_phrase},
      {good.substr(0, 51), not_phrase},
      {good.substr(0, 48), wrong_len},
      {"", wrong_len},
      {"- - -", wrong_len},
      {good + "aaaaaaaa", wrong_len},
  };
  for (const auto& c : cases) {
    auto r = secret_from_phrase(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace tavrin::keys
