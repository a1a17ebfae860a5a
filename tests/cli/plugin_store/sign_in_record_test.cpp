/*
 * Pins down how sign-in data is turned into values the client can use: when a token expires, and
 * what a token endpoint's reply contains. Both parsers are called directly with literal input, and
 * bad input has to come back as an empty optional, not as an exception. A last check covers the
 * time limit of the HTTP client. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "cli/plugin_store/sign_in_record.hpp"

namespace {

using tavrin::plugins::mcp::parse_token_response;
using tavrin::plugins::mcp::token_expires_at;
using tavrin_platform::Json;

// The expiry is the sign-in time plus the lifetime, so 1000 + 3600 gives 4600. Both must be JSON
// numbers, and the lifetime must be above zero, while a negative sign-in time is accepted: -5 + 10
// gives 5.
TEST(SignInRecord, TokenExpiry) {
  struct Case {
    Json record;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {Json{{"signed_in_at", 1000}, {"tokens", {{"expires_in", 3600}}}}, 4600.0},
      {Json{{"signed_in_at", 1000.5}, {"tokens", {{"expires_in", 10}}}}, 1010.5},
      {Json{{"signed_in_at", -5}, {"tokens", {{"expires_in", 10}}}}, 5.0},
      {Json{{"signed_in_at", 1000}, {"tokens", {{"expires_in", 0}}}}, std::nullopt},
      {Json{{"signed_in_at", 1000}, {"tokens", {{"expires_in", -1}}}}, std::nullopt},
      {Json{{"signed_in_at", 1000}, {"tokens", {{"expires_in", "3600"}}}}, std::nullopt},
      {Json{{"signed_in_at", "1000"}, {"tokens", {{"expires_in", 3600}}}}, std::nullopt},
      {Json{{"signed_in_at", 1000}}, std::nullopt},
      {Json{{"tokens", {{"expires_in", 3600}}}}, std::nullopt},
      {Json{{"signed_in_at", 1000}, {"tokens", "x"}}, std::nullopt},
      {Json::array(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(token_expires_at(c.record), c.expected) << c.record.dump();
}

// A body that is JSON is returned as it is, even an array; otherwise it is read as a form.
TEST(SignInRecord, TokenResponses) {
  EXPECT_EQ(parse_token_response(R"({"access_token":"a","expires_in":5})"), Json({{"access_token", "a"}, {"expires_in", 5}}));
  EXPECT_EQ(parse_token_response("[1,2]"), Json::array({1, 2}));
  EXPECT_EQ(parse_token_response("access_token=a&expires_in=3600&scope=repo+user"),
            Json({{"access_token", "a"}, {"expires_in", 3600}, {"scope", "repo user"}}));
  struct Case {
    const char* body;
    Json expected;
  };
  // In a form only the expiry fields become numbers, and only when the value fits an unsigned
  // 64-bit integer: 18446744073709551615 is the largest, and one more stays text. So do "-5" and a
  // lone "+". For a repeated key the last value wins.
  const Case forms[] = {
      {"expires_in=-5", Json{{"expires_in", "-5"}}},
      {"expires_in=%2B7&refresh_token_expires_in=%2B", Json{{"expires_in", 7}, {"refresh_token_expires_in", "+"}}},
      {"expires_in=+7", Json{{"expires_in", " 7"}}},  // a plus is a space in a form
      {"expires_in=", Json{{"expires_in", ""}}},
      {"expires_in=18446744073709551615", Json{{"expires_in", 18446744073709551615ull}}},
      {"expires_in=18446744073709551616", Json{{"expires_in", "18446744073709551616"}}},
      {"a=1&a=2&b&c=%41%2b", Json{{"a", "2"}, {"b", ""}, {"c", "A+"}}},
  };
  for (const auto& c : forms) EXPECT_EQ(parse_token_response(c.body), c.expected) << c.body;
  EXPECT_EQ(parse_token_response("no equals sign"), std::nullopt);
  // 0xff and 0xfe cannot occur in UTF-8, so the form is refused.
  EXPECT_EQ(parse_token_response(std::string("a=\xff\xfe", 4)), std::nullopt);
  EXPECT_EQ(parse_token_response(""), std::nullopt);
}

TEST(SignInRecord, TheMcpClientHasTheOverallTimeOut) {
  auto client = tavrin::plugins::mcp::make_mcp_http_client();
  ASSERT_TRUE(client);
  EXPECT_EQ(client->options().timeout, std::chrono::seconds(600));
}

}  // namespace
