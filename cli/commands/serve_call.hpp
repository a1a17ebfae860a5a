// One local API request to a running `tavrin serve` on this machine, for the
// provider commands: a WebSocket to 127.0.0.1 on the configured port, one
// request, and the reply to it (events and other frames are skipped).
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::commands {

// Nothing listens (refused, no server, failed upgrade): the caller runs the
// method itself.
struct NoServer {};

using ServeReply = std::variant<NoServer, tavrin_platform::Result<tavrin_platform::Json>>;

// The request carries secrets (API keys), so it goes only to a server run by
// this user: the other end of the connection must be a socket of this
// user's, else nothing is sent.
tavrin_platform::Task<ServeReply> serve_call(std::uint16_t port, std::string method, tavrin_platform::Json params);

// Whether the loopback TCP connection from `local_port` to `peer_port` ends
// at a socket owned by `uid` (read from the kernel's socket table).
bool peer_is_owned_by(std::uint16_t local_port, std::uint16_t peer_port, unsigned uid);

}  // namespace tavrin::commands
