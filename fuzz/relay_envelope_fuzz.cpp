// The two envelopes relay blobs travel in, over any bytes: an envelope
// that was not made with the key opens to nothing (and never crashes), and
// any plaintext put in an envelope comes out of it unchanged. The first
// byte picks the kind the account-key envelope is bound to.
#include "cli/model/keys.hpp"
#include "cli/relay/crypto.hpp"
#include "fuzz_support.hpp"

namespace crypto = tavrin::crypto;
namespace keys = tavrin::keys;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr std::string_view kKinds[] = {"chat", "roster", "machine", "credentials", "file", ""};
  const auto kind = kKinds[data[0] % std::size(kKinds)];
  const auto bytes = tavrin_fuzz::text_of(data + 1, size - 1);
  keys::Key32 key{};
  key[0] = 7;
  const keys::BoxSecret secret(key);

  (void)crypto::decrypt(key, kind, bytes);
  (void)crypto::unseal(secret, bytes);

  auto sealed = crypto::encrypt(key, kind, bytes);
  tavrin_fuzz::require(sealed.ok(), "any plaintext goes in an envelope");
  auto opened = crypto::decrypt(key, kind, crypto::as_text(*sealed));
  tavrin_fuzz::require(opened.ok() && crypto::as_text(*opened) == bytes, "the envelope gives back its plaintext");
  tavrin_fuzz::require(!crypto::decrypt(key, kind == "chat" ? "roster" : "chat", crypto::as_text(*sealed)).ok(),
                       "an envelope opens only for its own kind");

  auto boxed = crypto::seal(secret.public_text(), bytes);
  tavrin_fuzz::require(boxed.ok(), "any plaintext goes in a sealed box");
  auto unboxed = crypto::unseal(secret, crypto::as_text(*boxed));
  tavrin_fuzz::require(unboxed.ok() && crypto::as_text(*unboxed) == bytes, "the sealed box gives back its plaintext");
  return 0;
}
