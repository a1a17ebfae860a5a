// MCP over streamable HTTP: every message is a POST to the server's URL,
// answered with JSON or with a stream of server-sent events that carries
// the answer. The session id the server assigns in the handshake is sent
// back on every later request, and the session is ended with a DELETE.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http_client.hpp"
#include "platform/mcp/jsonrpc.hpp"

namespace tavrin_platform::mcp {

class AuthState;

// An HTTP token: what a header name may be made of.
bool valid_header_name(std::string_view name);
// Tab, or bytes from 0x20 up except 0x7F.
bool valid_header_value(std::string_view value);

struct HttpConfig {
  std::string url;
  // Sent on every request; checked by `valid_header_name`/`valid_header_value`.
  http::Headers headers;
  // Sent as "Authorization: Bearer {}" on every request.
  std::optional<std::string> bearer;
  // When set, signs every request instead of `bearer`, renews an expired
  // token first and once more after a 401.
  std::shared_ptr<AuthState> auth;
};

class HttpTransport final : public Transport {
 public:
  // Throws McpError when a header or the bearer token is not sendable.
  HttpTransport(Executor ex, std::shared_ptr<http::Client> client, HttpConfig config);
  ~HttpTransport() override;

  void start(Deliver deliver, Closed closed) override;
  Task<void> send(Json message, CancellationToken token) override;
  void set_protocol_version(std::string version) override;
  void close() override;
  Task<bool> finish(Clock::duration bound) override;

  // The session id the server assigned, if any.
  std::optional<std::string> session_id() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavrin_platform::mcp
