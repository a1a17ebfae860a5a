#include "platform/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using tavrin_platform::base64url;
using tavrin_platform::base64url_decode;

namespace {

TEST(Base64UrlDecode, AcceptsOnlyItsAlphabet) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"AAEC", std::string("\x00\x01\x02", 3)},
      {"_-8", std::string("\xff\xef", 2)},
      {"aGk", std::string("hi")},
      {"aGk=", std::nullopt},   // padding is not part of this form
      {"aG+k", std::nullopt},   // the standard alphabet's letters are not either
      {"aG k", std::nullopt},
      {"aGkx\xbc\x9d", std::nullopt},  // bytes above 0x7F, which libsodium reads as letters
      {"\xda\xa8WW", std::nullopt},
      {"A", std::nullopt},      // no length of bytes gives one character
      {"AB", std::nullopt},     // 'B' leaves a set bit past the last byte
  };
  for (const auto& c : cases) EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
  for (const std::string& bytes : {std::string("\x00\xff\x10", 3), std::string(70, '\xfe')})
    EXPECT_EQ(base64url_decode(base64url(bytes)), bytes);
}

}  // namespace
