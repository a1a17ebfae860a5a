/*
 * Checks how the sign-in records of two providers are written, read and aged, and how endpoint
 * URLs are built from an issuer. The record tests compare exact JSON text or whole structs, so a
 * renamed key, a changed order or a dropped null shows up. The two token types share their keys
 * but differ in whether account_id may be absent and in how early they count as expired.
 */
#include <gtest/gtest.h>

#include "platform/record.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "provider-auth/token_exchange.hpp"

namespace {

namespace record = tavrin_platform::record;
using tavrin_provider_auth::chatgpt::ChatGptTokens;
using tavrin_provider_auth::grok::GrokTokens;
using tavrin_provider_auth::token_exchange::unix_now;

TEST(GrokTokensJson, WritesEveryKeyInFieldOrderWithNulls) {
  // The values are positional: access_token, refresh_token, id_token, account_id, email,
  // expires_at. Swapped fields of one type would still compile, and only the text comparison would
  // show it.
  GrokTokens t{"a", "r", std::nullopt, std::nullopt, std::nullopt, 42};
  EXPECT_EQ(record::to_text(t),
            R"({"access_token":"a","refresh_token":"r","id_token":null,"account_id":null,"email":null,"expires_at":42})");
  t.id_token = "i";
  t.account_id = "acct";
  t.email = "e@x";
  // The largest 64-bit value has to come out digit for digit; a detour through double would round
  // it up to 18446744073709551616.
  t.expires_at = UINT64_MAX;
  EXPECT_EQ(record::to_text(t),
            R"({"access_token":"a","refresh_token":"r","id_token":"i","account_id":"acct","email":"e@x",)"
            R"("expires_at":18446744073709551615})");
  EXPECT_EQ(record::from_text<GrokTokens>(record::to_text(t)), t);
  EXPECT_EQ(record::from_text<GrokTokens>(record::to_pretty_text(t)), t);
}

TEST(GrokTokensJson, ReadsAnyOrderAndMissingOptionals) {
  // The unknown key "other" is skipped, and an absent optional reads the same as an explicit null
  // in the second text.
  const auto t = record::from_text<GrokTokens>(R"({"expires_at":7,"other":[1],"refresh_token":"r","access_token":"a"})");
  EXPECT_EQ(t, (GrokTokens{"a", "r", std::nullopt, std::nullopt, std::nullopt, 7}));
  const auto n = record::from_text<GrokTokens>(
      R"({"access_token":"a","refresh_token":"r","id_token":null,"account_id":null,"email":"m","expires_at":0})");
  EXPECT_FALSE(n.id_token);
  EXPECT_FALSE(n.account_id);
  EXPECT_EQ(n.email, "m");
}

TEST(ChatGptTokensJson, RoundTripAndAccountIdRequired) {
  // An empty refresh token counts as present: it is written as "" and not as null, and reads back
  // equal.
  ChatGptTokens t{"a", "", std::nullopt, "acct", std::nullopt, 9};
  EXPECT_EQ(record::to_text(t),
            R"({"access_token":"a","refresh_token":"","id_token":null,"account_id":"acct","email":null,"expires_at":9})");
  EXPECT_EQ(record::from_text<ChatGptTokens>(record::to_text(t)), t);
}

TEST(TokenRecordsJson, InvalidRecords) {
  // Each entry carries an account id, so ChatGptTokens cannot be refused merely for lacking one.
  // Numbers are not coerced, a repeated key is an error rather than the last one winning, and a
  // positional array is no record.
  const char* both[] = {
      R"({"refresh_token":"r","account_id":"c","expires_at":1})",                    // no access_token
      R"({"access_token":"a","account_id":"c","expires_at":1})",                     // no refresh_token
      R"({"access_token":"a","refresh_token":"r","account_id":"c"})",                // no expires_at
      R"({"access_token":"a","refresh_token":"r","account_id":"c","expires_at":-1})",
      R"({"access_token":"a","refresh_token":"r","account_id":"c","expires_at":1.5})",
      R"({"access_token":"a","refresh_token":"r","account_id":"c","expires_at":"1"})",
      R"({"access_token":"a","access_token":"b","refresh_token":"r","account_id":"c","expires_at":1})",
      R"({"access_token":null,"refresh_token":"r","account_id":"c","expires_at":1})",
      R"(["a","r",null,"c",null,1])",
  };
  for (const char* text : both) {
    EXPECT_FALSE(record::try_from_text<GrokTokens>(text)) << text;
    EXPECT_FALSE(record::try_from_text<ChatGptTokens>(text)) << text;
  }
  const char* no_account = R"({"access_token":"a","refresh_token":"r","expires_at":1})";
  EXPECT_TRUE(record::try_from_text<GrokTokens>(no_account));
  std::string error;
  // The message is checked too, so that a refusal for some other reason does not pass.
  EXPECT_FALSE(record::try_from_text<ChatGptTokens>(no_account, &error));
  EXPECT_NE(error.find("missing field `account_id`"), std::string::npos) << error;
}

TEST(TokenRecords, ExpiryMargins) {
  // Read once and passed in, so a second ticking over during the test cannot move the boundary.
  const std::uint64_t now = unix_now();
  GrokTokens g{"a", "r", std::nullopt, std::nullopt, std::nullopt, now + 301};
  EXPECT_FALSE(g.is_expired_at(now));
  // The margin is 300 seconds and inclusive: 301 seconds left is still valid, 300 is expired.
  g.expires_at = now + 300;
  EXPECT_TRUE(g.is_expired_at(now));
  // Zero guards against taking the margin off expires_at: unsigned 0 - 300 wraps to a huge value
  // and would look fresh.
  g.expires_at = 0;
  EXPECT_TRUE(g.is_expired_at(now));
  g.expires_at = UINT64_MAX;
  EXPECT_FALSE(g.is_expired_at(now));

  // Here the margin is 60 seconds, again inclusive.
  ChatGptTokens c{"a", "r", std::nullopt, "acct", std::nullopt, now + 61};
  EXPECT_FALSE(c.is_expired_at(now));
  c.expires_at = now + 60;
  EXPECT_TRUE(c.is_expired_at(now));
  c.expires_at = 0;
  EXPECT_TRUE(c.is_expired_at(now));
}

TEST(GrokEndpoints, TrailingSlashesAndUrls) {
  using tavrin_provider_auth::grok::Endpoints;
  EXPECT_EQ(Endpoints::at("https://issuer.test//").token(), "https://issuer.test/oauth2/token");
  EXPECT_EQ(Endpoints::at("https://issuer.test/base/").issuer, "https://issuer.test/base");
  // An issuer of nothing but slashes strips down to empty.
  EXPECT_EQ(Endpoints::at("///").issuer, "");
  const auto x = Endpoints::xai();
  // With position 0, rfind can match only at the start, which makes this a prefix check.
  EXPECT_EQ(x.issuer.rfind("https://", 0), 0u);
  EXPECT_NE(x.issuer.back(), '/');
  EXPECT_EQ(x.token(), x.issuer + "/oauth2/token");
  EXPECT_EQ(x.authorize(), x.issuer + "/oauth2/authorize");
  EXPECT_EQ(x.revoke(), x.issuer + "/oauth2/revoke");
  EXPECT_EQ(x.userinfo(), x.issuer + "/oauth2/userinfo");
}

TEST(ChatGptEndpoints, Urls) {
  using tavrin_provider_auth::chatgpt::Endpoints;
  const auto e = Endpoints::openai();
  EXPECT_EQ(e.issuer.rfind("https://", 0), 0u);
  EXPECT_EQ(e.token(), e.issuer + "/oauth/token");
  EXPECT_EQ(Endpoints::at("http://127.0.0.1:9/").token(), "http://127.0.0.1:9/oauth/token");
}

TEST(ClientIds, HaveTheirForms) {
  const std::string grok(tavrin_provider_auth::grok::kClientId);
  // Fatal on purpose: the loop below indexes up to 23, which a shorter string would not have.
  ASSERT_EQ(grok.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(grok[i], '-');
  EXPECT_EQ(tavrin_provider_auth::chatgpt::kClientId.size(), 28u);
}

}  // namespace
