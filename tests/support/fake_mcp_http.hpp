// A scripted streamable-HTTP MCP endpoint for TestHttpServer: the
// handshake (with a session id), two tools, echo calls; optionally
// bearer-protected (401 with a challenge naming the resource metadata) and
// able to forget its session (404, or 400 as some servers answer), as a
// restarted server would.
//
//   TestHttpServer server;
//   auto mcp = std::make_shared<FakeMcpHttp>();
//   mcp->accepted_token = "tok";
//   server.on("/mcp", mcp->handler());
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/test_http_server.hpp"

namespace tavrin_test {

class FakeMcpHttp : public std::enable_shared_from_this<FakeMcpHttp> {
 public:
  // Sent in the challenge of a 401 as `resource_metadata` when set.
  std::optional<std::string> resource_metadata;
  // Sent in that challenge as `scope` when set.
  std::optional<std::string> challenge_scope;

  // When set, only "Bearer {token}" is let in.
  void accept_token(std::optional<std::string> token);
  // The session ends: every later request with the old id gets
  // `stale_status`.
  void end_session();
  std::atomic<int> stale_status{404};
  // When set, every request that carries a session id, the current one
  // too, is answered 400.
  std::atomic<bool> refuse_sessions{false};

  TestHttpServer::Handler handler();
  std::size_t handshakes() const { return handshakes_.load(); }

 private:
  ScriptedResponse answer(const RecordedRequest& r);
  mutable std::mutex mu_;
  std::optional<std::string> token_;
  int session_ = 1;
  std::atomic<std::size_t> handshakes_{0};
};

}  // namespace tavrin_test
