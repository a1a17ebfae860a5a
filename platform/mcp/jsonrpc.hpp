// The JSON-RPC 2.0 side of an MCP connection: a transport moves whole
// messages, a session matches answers to requests by id (any number in
// flight), passes notifications on and answers the server's own requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/cancel.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::mcp {

// Largest message read or written, whatever the transport.
inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// A failed request: an error answer of the server (its code and message),
// or the end of the connection (code 0).
class McpError : public std::runtime_error {
 public:
  explicit McpError(const std::string& message, int code = 0) : std::runtime_error(message), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// JSON-RPC error codes this client sends or reads.
inline constexpr int kMethodNotFound = -32601;

// Moves whole JSON-RPC messages between this process and one server.
class Transport {
 public:
  using Deliver = std::function<void(Json)>;
  using Closed = std::function<void(std::string reason)>;

  virtual ~Transport() = default;
  // Called once, before the first send: `deliver` gets every message the
  // server sends, `closed` once when the connection ends by itself. Both
  // may run on any thread and must not block.
  virtual void start(Deliver deliver, Closed closed) = 0;
  // Sends one message. A transport that carries answers on the request's
  // own exchange delivers them before this completes. Throws McpError
  // when the message cannot be sent.
  virtual Task<void> send(Json message, CancellationToken token) = 0;
  // The revision agreed in the handshake, for transports that announce it.
  virtual void set_protocol_version(std::string) {}
  // Ends the connection; idempotent, never blocks.
  virtual void close() = 0;
  // close(), then awaits the transport's own tasks (its reader, the end
  // of its session) within `bound`; false when some did not end in time.
  virtual Task<bool> finish(Clock::duration) {
    close();
    co_return true;
  }
};

// What a transport was started with: where incoming messages go, and the
// report of its end, made once whoever notices the end first.
class TransportHooks {
 public:
  void set(Transport::Deliver deliver, Transport::Closed closed);
  void hand_over(Json message);
  void report_end(std::string reason);
  bool ended() const;
  // Drops the delivery callback, so nothing arrives after a close.
  void stop_delivering();

 private:
  mutable std::mutex mu_;
  bool ended_ = false;
  Transport::Deliver deliver_;
  Transport::Closed closed_;
};

class Session {
 public:
  using OnNotification = std::function<void(const std::string& method, const Json& params)>;

  Session(Executor ex, std::unique_ptr<Transport> transport, OnNotification on_notification = {});
  // Closes the transport; requests still waiting fail.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Sends a request and waits for its answer's `result`. Throws McpError
  // for an error answer or a lost connection, Cancelled when `token` fires
  // and TimedOut when `limit` passes; in both of those cases the server is
  // told with notifications/cancelled.
  Task<Json> request(std::string method, Json params, CancellationToken token,
                     std::optional<Clock::duration> limit = std::nullopt);
  Task<void> notify(std::string method, Json params, CancellationToken token = {});

  Transport& transport();
  // Whether the connection has ended, and why.
  bool closed() const;
  std::string close_reason() const;
  void close();
  // close(), then awaits the messages still being sent and the transport's
  // tasks within `bound`; false when some did not end in time.
  Task<bool> finish(Clock::duration bound);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin_platform::mcp
