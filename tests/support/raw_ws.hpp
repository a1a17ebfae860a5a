// WebSocket frames written and read byte by byte over a raw connection, for
// tests that send a message in pieces, hold it unfinished or never read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/raw_tcp.hpp"

namespace tavrin_test {

// The upgrade request of the local server's "/ws" on `port`.
std::string upgrade_request(std::uint16_t port);

// A client frame (masked, with a zero mask, so the payload goes as it is).
std::string frame(std::uint8_t opcode, bool fin, const std::string& payload);

struct ServerFrame {
  std::uint8_t opcode = 0;
  std::string payload;
};

// The next frame from the server; opcode 0 when the connection ended.
ServerFrame read_frame(RawConnection& c);

// A pong proves the server has read every frame sent before the ping.
bool ping_answered(RawConnection& c);

// An upgraded connection holding the start of a message of `size` bytes
// (a request with the id "held" for "hello"), every byte of it read by the
// server; none when the server refused.
std::unique_ptr<RawConnection> holding(std::uint16_t port, std::size_t size);

// The text of the next reply (events skipped); "(closed)" when the
// connection ends first.
std::string next_reply(RawConnection& c);

}  // namespace tavrin_test
