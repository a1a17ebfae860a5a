// The loopback listener that receives the ChatGPT sign-in's redirect: a
// fixed port on 127.0.0.1, one connection at a time. Each connection gets
// 30 seconds to send its request head, so an idle connection (a browser's
// preconnect) cannot hold back the real callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin_provider_auth::chatgpt {

using tavrin_platform::CancellationToken;
using tavrin_platform::Result;
using tavrin_platform::Task;

inline constexpr std::uint16_t kCallbackPort = 1455;
inline constexpr std::size_t kRequestBufferBytes = 8192;
inline constexpr std::chrono::seconds kConnectionDeadline{30};
// The whole answer to anything but the callback path.
inline constexpr std::string_view kNotFoundResponse = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";

using Outcome = Result<std::string>;

// "http://localhost:{port}/auth/callback".
std::string redirect_uri(std::uint16_t port = kCallbackPort);

// What the listener answers to one request, and the outcome that ends the
// wait (none: the wait goes on).
struct Reply {
  std::string bytes;
  std::optional<Outcome> outcome;
};
Reply respond(std::string_view request_text, std::string_view expected_state);

// Binds 127.0.0.1 on `port` ("Cannot listen on port {}: {}") and serves
// connections until an outcome, the limit ("Timed out waiting for the
// browser") or `stop` ("Sign-in cancelled"). The listener is closed when
// this returns.
Task<Outcome> wait_on_port(std::uint16_t port, std::string expected_state, std::chrono::milliseconds limit,
                           CancellationToken stop);

}  // namespace tavrin_provider_auth::chatgpt
