// Who may open the local WebSocket. The socket has no sign-in and a client
// can run commands through bots, so an upgrade is refused unless it names
// this listener by a loopback Host (a DNS-rebinding page sends its own
// name) and comes from no web content: the app and the command line send
// no Origin, while a browser sends one for every page, file and extension
// (http, https, "null", file, chrome-extension and the like), whatever
// host it names. An app whose web view sends an Origin of its own is let
// through only when that exact origin is listed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::ws {

// "127.0.0.1:{port}", "localhost:{port}" or "[::1]:{port}" (the name in
// any case), the port being the one the listener has.
bool host_allowed(std::string_view host, std::uint16_t port);

// No Origin, or one equal byte for byte to an entry of `allowed`.
bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed);

}  // namespace tavrin::ws
