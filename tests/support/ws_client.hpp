// A blocking WebSocket client for tests and benchmarks of the local server:
// custom Host and Origin, text and binary frames, and the HTTP status of a
// refused upgrade.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/json.hpp"

namespace tavrin_test {

struct WsClientOptions {
  std::optional<std::string> host;    // default "127.0.0.1:{port}"
  std::optional<std::string> origin;  // sent when set
  std::string target = "/ws";
  int receive_buffer = 0;  // SO_RCVBUF before connecting, when > 0
};

class WsClient {
 public:
  // Connects and upgrades; throws std::runtime_error when the upgrade fails.
  static std::unique_ptr<WsClient> connect(std::uint16_t port, WsClientOptions options = {});
  // The HTTP status of the upgrade answer (101 when accepted), 0 when the
  // server closed the connection without answering.
  static int upgrade_status(std::uint16_t port, WsClientOptions options = {});

  ~WsClient();

  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);
  // The next text frame; none when the connection ended. Throws when no
  // frame comes before `give_up` (by default the hang guard from now).
  std::optional<std::string> read_text();
  std::optional<std::string> read_text(std::chrono::steady_clock::time_point give_up);
  // Sends {"id":id,"method":method,"params":params} (params left out when
  // null) and reads the next frame as JSON.
  tavrin_platform::Json call(const tavrin_platform::Json& id, const std::string& method,
                             const tavrin_platform::Json& params = nullptr);
  void close();

  struct Impl;

 private:
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavrin_test
