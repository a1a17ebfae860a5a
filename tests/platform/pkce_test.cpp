/*
 * Checks the random values and SHA-256 challenge of a PKCE sign-in, the percent coding that
 * carries such values in a query, and a guard that cancels a token at scope end. The challenge
 * tests work out the digest with libsodium themselves, so a challenge made from anything but the
 * verifier's text fails. The tests share no state and can run in any order.
 */
#include "platform/pkce.hpp"

#include <set>

#include <gtest/gtest.h>
#include <sodium.h>

#include "platform/base64.hpp"
#include "platform/cancel.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin_platform {
namespace {

using url::build_query;
using url::percent_encode;
using url::query_of;
using url::split_query;
using url::urldecode;

// Accepts the unpadded base64url alphabet, so a '=' fails. An empty string passes, so only the
// length checks catch an empty value.
bool url_safe(const std::string& s) {
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

TEST(PkceFlow, LengthsAlphabetAndChallenge) {
  std::set<std::string> states;
  for (int i = 0; i < 20; ++i) {
    const PkceFlow flow = PkceFlow::create();
    // Without padding, n bytes take 4n/3 characters rounded up: 86 fits 64 bytes, and 43 fits 32
    // bytes, the size of a SHA-256 digest.
    EXPECT_EQ(flow.verifier.size(), 86u);
    EXPECT_EQ(flow.challenge.size(), 43u);
    EXPECT_EQ(flow.state.size(), 43u);
    EXPECT_TRUE(url_safe(flow.verifier) && url_safe(flow.challenge) && url_safe(flow.state));
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(flow.verifier.data()), flow.verifier.size());
    EXPECT_EQ(flow.challenge, base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
    states.insert(flow.state);
  }
  EXPECT_EQ(states.size(), 20u);
}

TEST(PkceFlow, ChallengeOfTheRfcExample) {
  // RFC 7636 appendix B.
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  EXPECT_EQ(base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(UrlEncoding, Encode) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b", "a%20b"},         {"a/b", "a%2Fb"},   {"~-._Az09", "~-._Az09"}, {"\n", "%0A"},
      {"http://127.0.0.1:5/callback", "http%3A%2F%2F127.0.0.1%3A5%2Fcallback"},
      {"\xe2\x82\xac", "%E2%82%AC"}, {"+&=", "%2B%26%3D"}, {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(UrlEncoding, Decode) {
  // A plus is a space but %2B is a plus, and a broken escape such as %zz or a final % stays as it
  // is. The byte %ff is not valid UTF-8, so it decodes to U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"a+b", "a b"},   {"%2B", "+"},        {"%zz", "%zz"},  {"ab%4", "ab%4"}, {"%", "%"},
      {"%e2%82%ac", "\xe2\x82\xac"},         {"%ff", "\xef\xbf\xbd"},          {"%2f%2F", "//"},
      {"User%20denied", "User denied"},      {"100%", "100%"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(urldecode(in), out) << in;
}

TEST(UrlEncoding, QueryBuildingAndSplitting) {
  EXPECT_EQ(build_query({{"a", "x y"}, {"redirect_uri", "http://h/c"}}), "a=x%20y&redirect_uri=http%3A%2F%2Fh%2Fc");
  // The trailing & makes an empty fourth piece. A piece is cut at its first =, so state=s=1 keeps
  // s=1 as its value.
  const auto pieces = split_query("code=abc&flag&state=s=1&");
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].first, "code");
  EXPECT_EQ(pieces[0].second, "abc");
  EXPECT_EQ(pieces[1].first, "flag");
  EXPECT_EQ(pieces[1].second, "");
  EXPECT_EQ(pieces[2].second, "s=1");
  EXPECT_EQ(query_of("/callback?x=1?y"), "x=1?y");
  EXPECT_EQ(query_of("/callback"), "");
}

TEST(AbortOnDrop, CancelsItsTokenWhenDropped) {
  CancellationToken token;
  { AbortOnDrop guard(token); EXPECT_FALSE(token.is_cancelled()); }
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
}  // namespace tavrin_platform
