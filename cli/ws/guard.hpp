// Who may open the local WebSocket. The socket has no sign-in and a client
// can run commands through bots, so an upgrade is refused unless it names
// this listener by a loopback Host (a DNS-rebinding page sends its own
// name) and comes from no web page: the app and the command line send no
// Origin, an app's own web view sends a scheme of its own, and a page in a
// browser sends http, https or "null".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin::ws {

// "127.0.0.1:{port}", "localhost:{port}" or "[::1]:{port}" (the name in
// any case), the port being the one the listener has.
bool host_allowed(std::string_view host, std::uint16_t port);

// No Origin, or one whose scheme is neither http nor https; an http or
// https Origin only when its host is 127.0.0.1, localhost or [::1].
bool origin_allowed(std::optional<std::string_view> origin);

}  // namespace tavrin::ws
