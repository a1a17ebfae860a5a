/*
 * Checks the two decisions made from a WebSocket handshake's headers: whether Host names this
 * listener, and whether Origin may connect. Both are plain functions of their arguments, so tables
 * of values cover them without a server.
 */
#include "cli/ws/guard.hpp"

#include <gtest/gtest.h>

namespace {

using tavrin::ws::host_allowed;
using tavrin::ws::origin_allowed;

TEST(WsGuard, HostMustNameThisListenerByALoopbackName) {
  // The port must be present and equal to the listener's, and the name must match as a whole, so
  // "localhost" as the start of a longer name is refused. Case does not matter here.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1:4862", true}, {"localhost:4862", true}, {"LocalHost:4862", true}, {"[::1]:4862", true},
      {"127.0.0.1:4863", false}, {"127.0.0.1", false}, {"evil.example:4862", false},
      {"localhost.evil.example:4862", false}, {"", false}, {":4862", false}, {"127.0.0.2:4862", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(host_allowed(host, 4862), allowed) << host;
}

TEST(WsGuard, EveryOriginABrowserSendsIsRefusedUnlessListed) {
  // Entries are compared exactly: a different port, upper case or a trailing space is enough to be
  // refused.
  const std::vector<std::string> listed = {"tauri://localhost", "http://localhost:5173"};
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true},
      {"tauri://localhost", true},
      {"http://localhost:5173", true},
      // A local dev server, a downloaded file, a sandboxed page, extensions.
      {"http://localhost:3000", false},
      {"http://localhost", false},
      {"https://127.0.0.1:8443", false},
      {"http://[::1]:3000", false},
      {"HTTP://LOCALHOST:5173", false},
      {"file://", false},
      {"null", false},
      {"chrome-extension://abcdefghijklmnop", false},
      {"moz-extension://0b3c5e1a-5c4f-4a0e-9d0e-1f2a3b4c5d6e", false},
      {"safari-web-extension://ABCDEF", false},
      {"app://tavrin", false},
      {"https://evil.example", false},
      {"", false},
      {"tauri://localhost ", false},
  };
  for (const auto& [origin, allowed] : cases) {
    // The view points into the table's string. An empty Origin stays a given one and is refused,
    // unlike an absent one.
    const auto given = origin ? std::optional<std::string_view>(*origin) : std::nullopt;
    EXPECT_EQ(origin_allowed(given, listed), allowed) << origin.value_or("(none)");
    // With nothing listed only the absence of an Origin passes.
    EXPECT_EQ(origin_allowed(given, {}), !origin) << origin.value_or("(none)");
  }
}

}  // namespace
