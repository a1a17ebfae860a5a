// The loopback HTTP server of the app: "/" answers "tavrin", "/ws" is the
// WebSocket on which the app sends requests and receives replies and
// events. Each connection has a bounded outgoing queue drained by one
// writer, a subscription to the event broadcast (a connection that falls
// behind gets one fresh snapshot instead of the lost events), and one task
// per request; replies go out in the order the requests finish.
//
// What no client can make the process hold, each bounded on its own:
// - a peer of another user is refused at the accept, before it takes any
//   room, and its refusals are logged at most once a second;
// - open sockets: at the cap the oldest socket that never upgraded is
//   closed to make room (the app's own WebSocket is never one of them);
//   with every socket upgraded, the newcomer is refused;
// - bytes of messages still being received, over every connection: past
//   the budget the connection holding the most of them is closed;
// - bytes queued for one connection and not yet sent: events wait (the
//   connection then falls behind and gets one snapshot) once a quarter of
//   the bound is queued, and a reply that finds the whole bound queued
//   ends the connection, whose peer is not reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cli/ws/backend.hpp"
#include "cli/ws/peer_owner.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::ws {

inline constexpr std::size_t kQueueSlots = 256;
inline constexpr std::size_t kMaxInFlight = 64;
inline constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxConnections = 64;
inline constexpr std::size_t kMaxBufferedBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxQueuedBytes = std::size_t{16} << 20;

// Whether the peer of a connection accepted on `ours` may talk to us.
using PeerCheck = std::function<bool(const SocketEnd& ours, const SocketEnd& peer)>;

// True when the peer's socket belongs to this process's user (always true
// where the kernel's socket tables are not available).
bool same_user_peer(const SocketEnd& ours, const SocketEnd& peer);

struct ServerOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::size_t queue_slots = kQueueSlots;
  std::size_t max_in_flight = kMaxInFlight;      // per connection; reading pauses at the cap
  std::size_t max_message_bytes = kMaxMessageBytes;  // a larger message closes the connection
  // Open sockets; past the bound the oldest that never upgraded is closed,
  // or, when every one has, the newcomer.
  std::size_t max_connections = kMaxConnections;
  // Bytes of messages still being received, over every connection; past
  // the bound the connection holding the most of them is closed.
  std::size_t max_buffered_bytes = kMaxBufferedBytes;
  // Bytes queued for one connection and not yet sent (see above).
  std::size_t max_queued_bytes = kMaxQueuedBytes;
  PeerCheck peer_check;                          // empty: same_user_peer
  std::vector<std::string> allowed_origins;      // browser origins let through; none by default
};

class Server {
 public:
  struct Impl;

  // Binds 127.0.0.1 on the port; fails with "cannot bind 127.0.0.1:{port}:
  // {reason}. Is another tavrin serve running?".
  static tavrin_platform::Result<std::shared_ptr<Server>> bind(tavrin_platform::Executor ex,
                                                               std::shared_ptr<Backend> backend,
                                                               ServerOptions options);
  explicit Server(std::shared_ptr<Impl> impl);
  ~Server();

  // The port the listener got.
  std::uint16_t port() const;
  // Accepts connections until stop(), then ends once every connection and
  // request task it started has ended.
  tavrin_platform::Task<void> run();
  // Stops accepting and ends every open connection (replies still queued
  // are dropped, running requests finish on their own and run() waits
  // for them).
  void stop();
  // stop(), then cancels the running requests too and awaits them and the
  // connections within `bound`; false (each one left is logged) when some
  // did not end in time.
  tavrin_platform::Task<bool> end_tasks(tavrin_platform::Clock::duration bound);

 private:
  std::shared_ptr<Impl> impl_;
};

// The serving process's server: binds, logs the address, writes the
// readiness line {"event":"ready","port":N} on standard output when
// `ready`, hands the listening server to `on_listening` (the one who stops
// it) and serves until an error or a stop.
tavrin_platform::Task<tavrin_platform::Result<void>> serve(
    std::shared_ptr<Backend> backend, std::uint16_t port, bool ready,
    std::function<void(std::shared_ptr<Server>)> on_listening = {});

// TAVRIN_ALLOWED_ORIGINS: the browser origins (comma-separated, each
// trimmed, empty ones dropped) let through, for an app whose web view
// sends one; none when unset.
std::vector<std::string> allowed_origins_from_env();

// The readiness line, with its line feed.
std::string ready_line(std::uint16_t port);

}  // namespace tavrin::ws
