/*
 * Finds the uid behind a TCP connection from its two ends, first by one netlink question to the
 * kernel and then, if that gives no usable answer, by scanning the socket tables. Both routes rest
 * on a single address form, 16 bytes with IPv4 mapped into IPv6, so ends from a table row, from
 * ipv4_end or from a caller compare byte for byte. The parsing functions take plain text or bytes
 * and do no I/O; socket_diag_owner and peer_owner do the system work around them. An inode of 0
 * means that no process holds the socket, and its uid is not reported on either route.
 */
#include "cli/ws/peer_owner.hpp"

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <vector>

#include "cli/config/config.hpp"

namespace tavrin::ws {

namespace {

// The whole text must be hex digits: empty input, a trailing character or a value over 32 bits
// gives none.
std::optional<std::uint32_t> hex_u32(std::string_view hex) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
  if (ec != std::errc() || end != hex.data() + hex.size()) return std::nullopt;
  return value;
}

// "0100007F:1F2E" (IPv4) or 32 hex digits and a port (IPv6). The kernel
// prints each 32-bit word of the address as a number in the machine's own
// byte order, so its bytes in memory are the address bytes.
std::optional<SocketEnd> parse_end(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, colon);
  const auto port = hex_u32(text.substr(colon + 1));
  if (!port || *port > 0xffff) return std::nullopt;
  SocketEnd end;
  end.port = static_cast<std::uint16_t>(*port);
  if (address.size() == 8) {
    const auto word = hex_u32(address);
    if (!word) return std::nullopt;
    end.address[10] = 0xff;
    end.address[11] = 0xff;
    std::memcpy(end.address.data() + 12, &*word, 4);
    return end;
  }
  if (address.size() == 32) {
    for (std::size_t i = 0; i < 4; ++i) {
      const auto word = hex_u32(address.substr(i * 8, 8));
      if (!word) return std::nullopt;
      std::memcpy(end.address.data() + i * 4, &*word, 4);
    }
    return end;
  }
  return std::nullopt;
}

// Splits on runs of blanks, so column padding yields no empty fields. The views point into `line`
// and live only as long as its text.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

}  // namespace

// Shifts place the high byte first whatever the machine's byte order: 0x7f000001 becomes 7f 00 00
// 01 after the ff ff prefix, the same bytes parse_end makes.
SocketEnd ipv4_end(std::uint32_t address, std::uint16_t port) {
  SocketEnd end;
  end.address[10] = 0xff;
  end.address[11] = 0xff;
  end.address[12] = static_cast<std::uint8_t>(address >> 24);
  end.address[13] = static_cast<std::uint8_t>(address >> 16);
  end.address[14] = static_cast<std::uint8_t>(address >> 8);
  end.address[15] = static_cast<std::uint8_t>(address);
  end.port = port;
  return end;
}

std::optional<SocketRow> next_socket_row(std::string_view& table) {
  // Columns: sl local_address rem_address st tx:rx tr:when retrnsmt uid ...
  while (!table.empty()) {
    auto nl = table.find('\n');
    if (nl == std::string_view::npos) nl = table.size();
    const auto fields = fields_of(table.substr(0, nl));
    // The line is taken off before it is checked, so every `continue` below still moves forward.
    // The min covers a last line without a newline, where nl + 1 would run past the end.
    table.remove_prefix(std::min(nl + 1, table.size()));
    if (fields.size() < 8) continue;
    const auto local = parse_end(fields[1]);
    const auto remote = parse_end(fields[2]);
    const auto state = hex_u32(fields[3]);
    // The header line drops out here, since its column titles do not parse as an address and port.
    if (!local || !remote || !state || *state > 0xff) continue;
    std::uint32_t uid = 0;
    auto [end, ec] = std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (ec != std::errc() || end != fields[7].data() + fields[7].size()) continue;
    std::uint64_t inode = 0;
    // A row with no readable inode is still returned, but with inode 0, which socket_owner passes
    // over.
    if (fields.size() > 9) {
      auto [inode_end, inode_ec] = std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
      if (inode_ec != std::errc() || inode_end != fields[9].data() + fields[9].size()) inode = 0;
    }
    return SocketRow{*local, *remote, static_cast<std::uint8_t>(*state), uid, inode};
  }
  return std::nullopt;
}

// `table` is a by-value view, so consuming rows here leaves the caller's view unchanged.
std::optional<std::uint32_t> socket_owner(std::string_view table, const SocketEnd& local, const SocketEnd& remote) {
  while (const auto row = next_socket_row(table)) {
    if (row->inode != 0 && row->local == local && row->remote == remote) return row->uid;
  }
  return std::nullopt;
}

#ifdef __linux__

namespace {

bool is_v4_mapped(const SocketEnd& end) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(end.address.data(), kPrefix, sizeof kPrefix) == 0;
}

// Copies a T out of the bytes, which need not be aligned for it. Testing `at` first keeps the
// unsigned subtraction from wrapping.
template <class T>
bool read_at(std::string_view bytes, std::size_t at, T& out) {
  if (at > bytes.size() || bytes.size() - at < sizeof(T)) return false;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return true;
}

}  // namespace

std::string socket_diag_request(const SocketEnd& local, const SocketEnd& remote, std::uint32_t seq) {
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = seq;
  inet_diag_req_v2& r = message.request;
  // The IPv4 form is used only when both ends are mapped; otherwise both addresses go out whole as
  // IPv6.
  const bool v4 = is_v4_mapped(local) && is_v4_mapped(remote);
  r.sdiag_family = v4 ? AF_INET : AF_INET6;
  r.sdiag_protocol = IPPROTO_TCP;
  // One bit per TCP state, all set, so the state does not narrow the question.
  r.idiag_states = ~0u;
  // Ports and addresses in network order, as on the wire.
  r.id.idiag_sport = htons(local.port);
  r.id.idiag_dport = htons(remote.port);
  if (v4) {
    std::memcpy(&r.id.idiag_src[0], local.address.data() + 12, 4);
    std::memcpy(&r.id.idiag_dst[0], remote.address.data() + 12, 4);
  } else {
    std::memcpy(r.id.idiag_src, local.address.data(), 16);
    std::memcpy(r.id.idiag_dst, remote.address.data(), 16);
  }
  // With no cookie given, the kernel matches on the ends alone and not on one particular socket
  // instance.
  r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The explicit length matters, because the message contains zero bytes that would end a C
  // string.
  return std::string(reinterpret_cast<const char*>(&message), sizeof message);
}

// Walks the netlink messages in `reply` until one settles the answer. Running out of messages, or
// meeting one cut short, leaves the default kind, unusable, which sends peer_owner to the tables.
DiagAnswer read_socket_diag(std::string_view reply, std::uint32_t seq) {
  using Kind = DiagAnswer::Kind;
  std::size_t at = 0;
  while (at < reply.size()) {
    nlmsghdr header;
    // A length below the header size could leave `at` standing still, and one beyond the remaining
    // bytes would read outside the reply.
    if (!read_at(reply, at, header) || header.nlmsg_len < sizeof header || header.nlmsg_len > reply.size() - at) {
      return {};
    }
    const std::string_view body = reply.substr(at + NLMSG_HDRLEN, header.nlmsg_len - std::min<std::size_t>(header.nlmsg_len, NLMSG_HDRLEN));
    // Messages start on 4-byte boundaries, so a length of 37 advances by 40. This may step past
    // the end after the last message, which the loop condition allows for.
    at += NLMSG_ALIGN(header.nlmsg_len);
    // `at` has already moved on, so a message with another sequence number is simply skipped.
    if (header.nlmsg_seq != seq) continue;
    if (header.nlmsg_type == NLMSG_ERROR) {
      nlmsgerr error;
      if (!read_at(body, 0, error)) return {};
      if (error.error == 0) continue;  // an acknowledgement
      // No socket of those ends; any other refusal leaves the tables to ask.
      if (error.error == -ENOENT) return {Kind::none, 0};
      return {};
    }
    if (header.nlmsg_type == NLMSG_DONE) return {Kind::none, 0};
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
    inet_diag_msg found;
    if (!read_at(body, 0, found)) return {};
    // What is left of a socket no process holds any more reads as uid 0.
    if (found.idiag_inode == 0) return {Kind::none, 0};
    return {Kind::owner, found.idiag_uid};
  }
  return {};
}

DiagAnswer socket_diag_owner(const SocketEnd& local, const SocketEnd& remote) {
  // Shared by all calls and atomic, so concurrent lookups take different sequence numbers until
  // the counter wraps.
  static std::atomic<std::uint32_t> next_seq{1};
  const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return {};
  const std::uint32_t seq = next_seq.fetch_add(1);
  const std::string request = socket_diag_request(local, remote, seq);
  // The zeroed port id addresses the message to the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  DiagAnswer answer;
  if (::sendto(fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
      static_cast<ssize_t>(request.size())) {
    // The kernel answers within the send; a reply not there yet means no
    // answer is coming, and nothing here waits for one.
    char buffer[8192];
    ssize_t got;
    // Only an interrupted call is repeated; any other failure, such as an empty queue, ends the
    // loop and leaves `answer` unusable.
    do {
      got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    } while (got < 0 && errno == EINTR);
    if (got > 0) answer = read_socket_diag(std::string_view(buffer, static_cast<std::size_t>(got)), seq);
  }
  ::close(fd);
  return answer;
}

#else

std::string socket_diag_request(const SocketEnd&, const SocketEnd&, std::uint32_t) { return {}; }
// The default answer is unusable, so on other systems peer_owner goes straight on to the tables.
DiagAnswer read_socket_diag(std::string_view, std::uint32_t) { return {}; }
DiagAnswer socket_diag_owner(const SocketEnd&, const SocketEnd&) { return {}; }

#endif

std::optional<std::uint32_t> peer_owner(const SocketEnd& ours, const SocketEnd& peer) {
  // The ends are swapped because the question is about the peer's own socket, whose local end is
  // `peer`. Asked as (ours, peer), it would find this server's side of the connection.
  const DiagAnswer asked = socket_diag_owner(peer, ours);
  if (asked.kind == DiagAnswer::Kind::owner) return asked.uid;
  // A definite "none" is final and the tables are not read; only an unusable answer falls through
  // to them.
  if (asked.kind == DiagAnswer::Kind::none) return std::nullopt;
  // Both tables are tried because an IPv6 socket can carry an IPv4 connection; its row then shows
  // the mapped address, which parses to the same 16 bytes.
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const auto table = config::read_file(path);
    // A table that cannot be read is skipped, and the other one may still hold the row.
    if (!table) continue;
    if (auto uid = socket_owner(*table, peer, ours)) return uid;
  }
  return std::nullopt;
}

}  // namespace tavrin::ws
