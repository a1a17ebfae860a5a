#include "cli/ws/guard.hpp"

#include <gtest/gtest.h>

namespace {

using tavrin::ws::host_allowed;
using tavrin::ws::origin_allowed;

TEST(WsGuard, HostMustNameThisListenerByALoopbackName) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:4862", true}, {"localhost:4862", true}, {"LocalHost:4862", true}, {"[::1]:4862", true},
      {"127.0.0.1:4863", false}, {"127.0.0.1", false}, {"evil.example:4862", false},
      {"localhost.evil.example:4862", false}, {"", false}, {":4862", false}, {"127.0.0.2:4862", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(host_allowed(host, 4862), allowed) << host;
}

TEST(WsGuard, OnlyWebPagesOfOtherHostsAreRefused) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"tauri://localhost", true},
      {"app://tavrin", true},
      {"http://localhost", true},
      {"http://localhost:5173", true},
      {"https://127.0.0.1:8443", true},
      {"http://[::1]:3000", true},
      {"HTTP://LOCALHOST", true},
      {"null", false},
      {"", false},
      {"https://evil.example", false},
      {"http://localhost.evil.example", false},
      {"http://localhost@evil.example", false},
      {"http://127.0.0.1:80/path", false},
      {"http://localhost:port", false},
  };
  for (const auto& [origin, allowed] : cases) {
    EXPECT_EQ(origin_allowed(origin ? std::optional<std::string_view>(*origin) : std::nullopt), allowed)
        << origin.value_or("(none)");
  }
}

}  // namespace
