// Sealed boxes and account-key envelopes, cross-checked with raw libsodium.
#include "cli/relay/crypto.hpp"

#include <string>

#include <gtest/gtest.h>
#include <sodium.h>

namespace tavrin::crypto {
namespace {

// A small record for the JSON wrapper tests. Both fields are required, so a body without n must be
// refused, and the order in the spec is the order in which the JSON is written.
struct Note {
  std::string text;
  std::int64_t n = 0;
  static const tavrin_platform::record::Spec<Note>& record_spec() {
    static const auto spec = tavrin_platform::record::Spec<Note>::record("Note")
                                 .required("text", &Note::text)
                                 .required("n", &Note::n);
    return spec;
  }
};

std::string text(const Bytes& b) { return std::string(as_text(b)); }

TEST(Envelope, RoundTripSizesAndAssociatedData) {
  const Key32 key = keys::random_key();
  const std::string plain = "roster body \x01\x02";
  auto a = encrypt(key, "roster", plain);
  auto b = encrypt(key, "roster", plain);
  ASSERT_TRUE(a.ok() && b.ok());
  // The overhead is a 24-byte nonce in front and a 16-byte tag behind. The nonce is drawn anew for
  // each call, which is why equal inputs give different envelopes.
  EXPECT_EQ(a->size(), plain.size() + kEnvelopeOverhead);
  EXPECT_NE(*a, *b);

  auto back = decrypt(key, "roster", text(*a));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(text(*back), plain);

  // Raw libsodium opens it: nonce first, the kind as associated data.
  std::string raw(plain.size(), '\0');
  unsigned long long n = 0;
  // The 6 is the length of "roster". The kind is not stored in the envelope, so whoever opens it
  // must already know which kind to expect.
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(raw.data()), &n, nullptr, a->data() + 24, a->size() - 24,
                reinterpret_cast<const unsigned char*>("roster"), 6, a->data(), key.data()),
            0);
  EXPECT_EQ(raw, plain);

  Bytes altered = *a;
  // Byte 30 lies past the 24-byte nonce, inside the 14 bytes of ciphertext, so it is the tag check
  // that has to notice the change.
  altered[30] ^= 1;
  const Key32 other = keys::random_key();
  // A wrong kind, a wrong key, a changed byte and an empty kind give one and the same message, so
  // a caller cannot tell them apart by it.
  for (auto r : {decrypt(key, "chat", text(*a)), decrypt(other, "roster", text(*a)), decrypt(key, "roster", text(altered)),
                 decrypt(key, "", text(*a))}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "decryption failed");
  }
}

TEST(Envelope, EmptyAndShortInputs) {
  const Key32 key = keys::random_key();
  auto e = encrypt(key, "file", "");
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->size(), 40u);
  auto back = decrypt(key, "file", text(*e));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_TRUE(back->empty());

  EXPECT_EQ(decrypt(key, "file", "").message(), "envelope too short");
  // 24 bytes are a nonce with nothing after it and count as too short. From 25 to 39 the length
  // test passes, but the 16-byte tag is incomplete and decryption fails.
  EXPECT_EQ(decrypt(key, "file", text(*e).substr(0, 24)).message(), "envelope too short");
  for (std::size_t n = 25; n < 40; ++n) {
    EXPECT_EQ(decrypt(key, "file", text(*e).substr(0, n)).message(), "decryption failed") << n;
  }
}

// The envelope made where its plaintext lies opens like any other, for
// every size around libsodium's block lengths; a buffer without room for
// the overhead is refused.
TEST(Envelope, MadeInPlaceOpensLikeAnyOther) {
  const Key32 key = keys::random_key();
  for (const std::size_t size : {0u, 1u, 63u, 64u, 65u, 4096u, 100000u}) {
    std::string plain(size, '\0');
    // Neighbouring bytes differ and the pattern repeats only after 256 of them (7, 38, 69, ...),
    // so plaintext moved by a few bytes would not compare equal.
    for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 31 + 7);
    // encrypt_in_place expects the caller to lay out the buffer: room for the nonce, the
    // plaintext, then room for the tag. For one byte of plaintext that is 24 + 1 + 16 = 41, and
    // the size stays the same.
    Bytes envelope(kEnvelopeNonce, 0);
    envelope.insert(envelope.end(), plain.begin(), plain.end());
    envelope.resize(envelope.size() + kEnvelopeOverhead - kEnvelopeNonce);
    ASSERT_TRUE(encrypt_in_place(key, "file", envelope).ok()) << size;
    EXPECT_EQ(envelope.size(), size + kEnvelopeOverhead);
    auto back = decrypt(key, "file", text(envelope));
    ASSERT_TRUE(back.ok()) << size << ": " << back.message();
    EXPECT_EQ(text(*back), plain) << size;
    EXPECT_EQ(decrypt(key, "roster", text(envelope)).message(), "decryption failed") << size;
  }
  // 39 bytes, one less than an envelope with no plaintext needs.
  Bytes short_one(kEnvelopeOverhead - 1, 0);
  EXPECT_EQ(encrypt_in_place(key, "file", short_one).message(), "encryption failed");
}

TEST(SealedBox, RoundTripAndInteropWithLibsodium) {
  const keys::Machine me = keys::Machine::generate();
  const keys::Machine other = keys::Machine::generate();
  const std::string plain = "job for the runner";
  auto a = seal(me.box_pubkey(), plain);
  auto b = seal(me.box_pubkey(), plain);
  ASSERT_TRUE(a.ok() && b.ok()) << a.message();
  EXPECT_EQ(a->size(), plain.size() + kSealOverhead);
  // A sealed box begins with the 32-byte public key of a pair made for that one box, so two boxes
  // with the same content differ from the start.
  EXPECT_FALSE(std::equal(a->begin(), a->begin() + 32, b->begin()));

  auto opened = unseal(me.box_secret(), text(*a));
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(text(*opened), plain);

  // libsodium opens ours, and we open libsodium's.
  std::string raw(plain.size(), '\0');
  // libsodium needs the recipient's public key as well as the secret one, because the nonce of a
  // sealed box is derived from both public keys.
  EXPECT_EQ(crypto_box_seal_open(reinterpret_cast<unsigned char*>(raw.data()), a->data(), a->size(),
                                 me.box_secret().public_key().data(), me.box_secret().secret().data()),
            0);
  EXPECT_EQ(raw, plain);
  Bytes theirs(plain.size() + crypto_box_SEALBYTES);
  ASSERT_EQ(crypto_box_seal(theirs.data(), reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                            me.box_secret().public_key().data()),
            0);
  auto from_sodium = unseal(me.box_secret(), text(theirs));
  ASSERT_TRUE(from_sodium.ok());
  EXPECT_EQ(text(*from_sodium), plain);

  Bytes altered = *a;
  altered.back() ^= 0x80;
  // Another recipient, a changed last byte, a box of 47 bytes (one under the overhead) and an
  // empty input share one message.
  for (auto r : {unseal(other.box_secret(), text(*a)), unseal(me.box_secret(), text(altered)),
                 unseal(me.box_secret(), text(*a).substr(0, 47)), unseal(me.box_secret(), "")}) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "unseal failed: not addressed to this key");
  }

  auto empty = seal(me.box_pubkey(), "");
  ASSERT_TRUE(empty.ok());
  // 32 bytes of one-time public key and a 16-byte tag, with no content.
  EXPECT_EQ(empty->size(), 48u);
  auto empty_back = unseal(me.box_secret(), text(*empty));
  ASSERT_TRUE(empty_back.ok());
  EXPECT_TRUE(empty_back->empty());

  // A one-time pairing key works the same way.
  const auto once = keys::BoxSecret::generate();
  auto to_once = seal(once.public_text(), plain);
  ASSERT_TRUE(to_once.ok());
  EXPECT_EQ(text(*unseal(once, text(*to_once))), plain);
}

TEST(SealedBox, BadRecipients) {
  // Valid base64 of 31 bytes passes the decoding and fails on the length. In the second case '+',
  // character 43, is not in the URL-safe alphabet and stands at index 3.
  EXPECT_EQ(seal(keys::b64(Bytes(31, 9)), "x").message(), "expected 32 bytes");
  EXPECT_EQ(seal("abc+", "x").message(), "Invalid symbol 43, offset 3.");
}

TEST(JsonWrappers, RoundTripAndReaderErrorsPassThrough) {
  const Key32 key = keys::random_key();
  const keys::Machine me = keys::Machine::generate();
  const Note note{"hi", 3};

  auto env = encrypt_json(key, "chat", note);
  ASSERT_TRUE(env.ok());
  auto plain = decrypt(key, "chat", text(*env));
  EXPECT_EQ(text(*plain), R"({"text":"hi","n":3})");
  auto back = decrypt_json<Note>(key, "chat", text(*env));
  ASSERT_TRUE(back.ok()) << back.message();
  EXPECT_EQ(back->text, "hi");
  EXPECT_EQ(back->n, 3);
  // The envelope is opened before any JSON is read, so a wrong kind gives the decryption error and
  // not a parse error.
  EXPECT_EQ(decrypt_json<Note>(key, "roster", text(*env)).message(), "decryption failed");

  auto box = seal_json(me.box_pubkey(), note);
  ASSERT_TRUE(box.ok());
  auto unboxed = unseal_json<Note>(me.box_secret(), text(*box));
  ASSERT_TRUE(unboxed.ok());
  EXPECT_EQ(unboxed->n, 3);

  // These bodies decrypt well and fail in the reader: no JSON, a missing field, and text after the
  // object.
  for (const char* body : {"not json", R"({"text":"hi"})", R"({"text":"hi","n":3} x)"}) {
    auto e = encrypt(key, "chat", body);
    EXPECT_FALSE(decrypt_json<Note>(key, "chat", text(*e)).ok()) << body;
  }
  auto missing = encrypt(key, "chat", R"({"text":"hi"})");
  // The object is 13 characters long. The missing field is noticed at its closing brace, hence
  // column 13.
  EXPECT_EQ(decrypt_json<Note>(key, "chat", text(*missing)).message(), "missing field `n` at line 1 column 13");
  // White space after the object is accepted, unlike the "x" above.
  auto spaced = encrypt(key, "chat", "{\"text\":\"a\",\"n\":1} \n");
  EXPECT_TRUE(decrypt_json<Note>(key, "chat", text(*spaced)).ok());
}

}  // namespace
}  // namespace tavrin::crypto
