/*
 * Both checks work on header text alone and keep no state; a caller that wants the full rule must
 * require both to be true.
 */
#include "cli/ws/guard.hpp"

#include <array>
#include <string>

#include "platform/text.hpp"

namespace tavrin::ws {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackNames = {"127.0.0.1", "localhost", "[::1]"};

bool is_loopback_name(std::string_view host) {
  const std::string lower = tavrin_platform::text::ascii_lower(host);
  for (auto name : kLoopbackNames) {
    if (lower == name) return true;
  }
  return false;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  // The last colon is taken because the IPv6 name holds colons itself: "[::1]:8080" splits at
  // index 5 into "[::1]" and "8080".
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  // Ports compare as text, so "08080" does not match 8080.
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return is_loopback_name(host.substr(0, colon));
}

bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed) {
  if (!origin) return true;
  for (const auto& entry : allowed) {
    if (*origin == entry) return true;
  }
  return false;
}

}  // namespace tavrin::ws
