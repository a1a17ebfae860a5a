/*
 * Builds client frames and parses server frames by hand on top of a raw connection. Reading takes
 * the header, the length and the payload in exact amounts, so each complete frame leaves the
 * socket at the start of the next one. The helpers above that loop over frames until the one they
 * want, and take opcode 0 as the end of the connection.
 */
#include "support/raw_ws.hpp"

namespace tavrin_test {

std::string upgrade_request(std::uint16_t port) {
  return "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
         "Sec-WebSocket-Version: 13\r\n\r\n";
}

std::string frame(std::uint8_t opcode, bool fin, const std::string& payload) {
  std::string out;
  out.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::uint64_t n = payload.size();
  // The mask bit 0x80 shares a byte with the length: up to 125 stands there itself, 126 announces
  // two length bytes and 127 eight, high byte first. A payload of 300 bytes gives FE 01 2C.
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  out.append(4, '\0');
  return out + payload;
}

ServerFrame read_frame(RawConnection& c) {
  const std::string head = c.read_exactly(2);
  if (head.size() < 2) return {};
  ServerFrame f;
  f.opcode = static_cast<std::uint8_t>(head[0]) & 0x0f;
  std::uint64_t n = static_cast<std::uint8_t>(head[1]) & 0x7f;
  const std::size_t extended = n == 126 ? 2 : n == 127 ? 8 : 0;
  if (extended) {
    const std::string len = c.read_exactly(extended);
    n = 0;
    for (char b : len) n = (n << 8) | static_cast<std::uint8_t>(b);
  }
  f.payload = c.read_exactly(n);
  return f;
}

bool ping_answered(RawConnection& c) {
  c.send(frame(0x9, true, "p"));
  for (;;) {
    const ServerFrame f = read_frame(c);
    if (f.opcode == 0) return false;
    if (f.opcode == 0xA) return f.payload == "p";
  }
}

std::unique_ptr<RawConnection> holding(std::uint16_t port, std::size_t size) {
  const std::string head = R"({"id":"held","method":"hello","params":{"pad":")";
  auto c = std::make_unique<RawConnection>(port);
  c->send(upgrade_request(port));
  if (!c->read_through("\r\n\r\n").starts_with("HTTP/1.1 101")) return nullptr;
  // With fin false the message stays open. The ping that follows is still allowed, as control
  // frames may come between the fragments of a message.
  c->send(frame(0x1, false, head + std::string(size > head.size() ? size - head.size() : 0, 'x')));
  if (!ping_answered(*c)) return nullptr;
  return c;
}

std::string next_reply(RawConnection& c) {
  for (;;) {
    const ServerFrame f = read_frame(c);
    if (f.opcode == 0) return "(closed)";
    if (f.opcode == 0x1 && !f.payload.starts_with("{\"event\"")) return f.payload;
  }
}

}  // namespace tavrin_test
