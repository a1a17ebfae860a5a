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

bool is_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

bool host_allowed(std::string_view host, std::uint16_t port) {
  const auto colon = host.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (host.substr(colon + 1) != std::to_string(port)) return false;
  return is_loopback_name(host.substr(0, colon));
}

bool origin_allowed(std::optional<std::string_view> origin) {
  if (!origin) return true;
  const auto sep = origin->find("://");
  // "null" (a sandboxed page or a file), and anything that is no origin.
  if (sep == std::string_view::npos || sep == 0) return false;
  const std::string scheme = tavrin_platform::text::ascii_lower(origin->substr(0, sep));
  if (scheme != "http" && scheme != "https") return true;
  std::string_view authority = origin->substr(sep + 3);
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  // A trailing ":port" (any port: the app's own pages may be served anywhere).
  if (const auto colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    if (!is_port(authority.substr(colon + 1))) return false;
    authority = authority.substr(0, colon);
  }
  return is_loopback_name(authority);
}

}  // namespace tavrin::ws
