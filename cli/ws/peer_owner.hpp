// Which local user holds the other end of a loopback connection. Every
// user of the machine can reach 127.0.0.1, so the server refuses a peer
// whose socket another user owns. On Linux the kernel's socket
// diagnostics answer for the one socket asked about, however many sockets
// the machine has (a flood of connections leaves thousands behind); where
// they cannot be asked, the socket tables (/proc/net/tcp and
// /proc/net/tcp6) name the owner of each socket.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::ws {

// A TCP end: an IPv6 address (IPv4 as ::ffff:a.b.c.d) and a port.
struct SocketEnd {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// An IPv4 end, `address` in host order (127.0.0.1 = 0x7f000001).
SocketEnd ipv4_end(std::uint32_t address, std::uint16_t port);

// One row of a kernel socket table.
struct SocketRow {
  SocketEnd local;
  SocketEnd remote;
  std::uint8_t state = 0;  // kListening, or another TCP state
  std::uint32_t uid = 0;
  // 0 when no process holds the socket (closed and waiting out late
  // segments, or not yet accepted): its uid then names nobody.
  std::uint64_t inode = 0;
};

inline constexpr std::uint8_t kListening = 0x0A;

// The next row of a kernel socket table's text, taken off the front of
// `table` with any line before it that is not a row (the header); none
// once no row is left.
std::optional<SocketRow> next_socket_row(std::string_view& table);

// The owner's uid of the socket whose local end is `local` and remote end
// `remote`, read from the text of a kernel socket table; none when no row
// of a socket a process holds matches. A peer that closed its end before
// the look holds none: the kernel keeps what is left of it under uid 0.
std::optional<std::uint32_t> socket_owner(std::string_view table, const SocketEnd& local, const SocketEnd& remote);

// The kernel's socket diagnostics, asked about one TCP socket.
struct DiagAnswer {
  enum class Kind {
    owner,     // `uid` owns the socket
    none,      // no socket a process holds has those ends
    unusable,  // the kernel would not answer: ask the tables instead
  };
  Kind kind = Kind::unusable;
  std::uint32_t uid = 0;
  friend bool operator==(const DiagAnswer&, const DiagAnswer&) = default;
};

// The netlink message asking for the TCP socket whose local end is `local`
// and remote end `remote`.
std::string socket_diag_request(const SocketEnd& local, const SocketEnd& remote, std::uint32_t seq);
// The answer in the kernel's reply to the request numbered `seq`; a reply
// that is short or malformed is `unusable`.
DiagAnswer read_socket_diag(std::string_view reply, std::uint32_t seq);
// Asks the kernel (unusable where there is no such interface).
DiagAnswer socket_diag_owner(const SocketEnd& local, const SocketEnd& remote);

// The uid of the process side of `peer`, a connection accepted on `ours`:
// the socket whose local end is `peer` and remote end `ours`, asked of the
// socket diagnostics, else looked up in both tables; none when there is no
// such socket (or nothing can be asked).
std::optional<std::uint32_t> peer_owner(const SocketEnd& ours, const SocketEnd& peer);

}  // namespace tavrin::ws
