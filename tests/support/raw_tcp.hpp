// A blocking TCP client for tests that must send and see exact bytes (the
// loopback sign-in servers answer raw HTTP).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin_test {

struct RawExchange {
  std::string reply;        // every byte the server sent until it closed
  bool connected = false;
};

// Connects to 127.0.0.1:port, writes `request`, optionally ends the sending
// side, and reads until the server closes or `limit` passes.
RawExchange raw_exchange(std::uint16_t port, std::string_view request, bool end_stream = false,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));

// A connection kept open by the test: sent to in pieces, or left idle
// (a browser's preconnect). Closed when dropped.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // Everything until the peer closes or `limit` passes.
  std::string read_to_end(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The next `n` bytes; fewer when the peer closes first.
  std::string read_exactly(std::size_t n);
  // Bytes up to and including the first `marker`; what came when the peer
  // closes first. Both fail the test when the peer neither sends nor
  // closes within the hang guard.
  std::string read_through(std::string_view marker);
  // Reads and drops bytes until the peer ends the connection: true then,
  // false when it has not after `limit` (a hang, not a wait).
  bool wait_closed(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Writes `bytes` `times` over and reads nothing, as a client that never
  // reads its replies: true when the peer ends the connection first, false
  // when every write went out. Fails the test when the peer neither takes
  // the bytes nor ends the connection within the hang guard.
  bool send_unread(std::string_view bytes, int times);

 private:
  int fd_ = -1;
};

// True when something accepts connections on 127.0.0.1:port.
bool port_accepts(std::uint16_t port);

// A loopback port that was free a moment ago, for listeners whose port is
// fixed in production (the real one may be taken, or used by a parallel test).
std::uint16_t free_port();

}  // namespace tavrin_test
