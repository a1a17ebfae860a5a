/*
 * Checks how the user owning one end of a TCP connection is found from the connection's two
 * addresses and ports. The same question is put to three sources: socket tables in the text form
 * of Linux's /proc/net/tcp, replies of the kernel's socket diagnostics, and a live loopback
 * connection. In the lookups of a single socket, that socket's own end comes first and the far end
 * second; swapping them asks about the other side.
 */
#include "cli/ws/peer_owner.hpp"

#include "cli/commands/serve_call.hpp"

#include <unistd.h>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#endif

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

namespace {

using tavrin::ws::ipv4_end;
using tavrin::ws::SocketEnd;

constexpr std::uint32_t kLoopback = 0x7f000001;

TEST(PeerOwner, FindsTheRowWhoseEndsMatch) {
  // The listener (port 4862, uid 1000), the app's socket (uid 1001) and the
  // accepted socket (uid 1000).
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:12FE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:D431 0100007F:12FE 01 00000000:00000000 00:00000000 00000000  1001        0 2 1 0\n"
      "   2: 0100007F:12FE 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n";
  const SocketEnd server = ipv4_end(kLoopback, 4862);
  const SocketEnd app = ipv4_end(kLoopback, 0xD431);
  // The app's end as the local one picks row 1; with the ends swapped, row 2 answers with the
  // server's user.
  EXPECT_EQ(tavrin::ws::socket_owner(table, app, server), 1001u);
  EXPECT_EQ(tavrin::ws::socket_owner(table, server, app), 1000u);
  EXPECT_EQ(tavrin::ws::socket_owner(table, ipv4_end(kLoopback, 1), server), std::nullopt);
  EXPECT_EQ(tavrin::ws::socket_owner("garbage\n\n", app, server), std::nullopt);
}

// What is left of a closed socket (no inode) reads as uid 0 and names
// nobody: a peer that closed its end is nobody's, never root's.
TEST(PeerOwner, RowsOfSocketsNoProcessHoldsNameNobody) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:D431 0100007F:12FE 06 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
      "   1: 0100007F:D431 0100007F:12FE 05 00000000:00000000 03:00001770 00000000     0        0 0 3 0\n"
      "   2: 0100007F:D432 0100007F:12FE 01 00000000:00000000 00:00000000 00000000  1001        0 77 1 0\n"
      "   3: 0100007F:D431 0100007F:12FE 01 00000000:00000000 00:00000000 00000000  1002        0 78 1 0\n";
  const SocketEnd server = ipv4_end(kLoopback, 4862);
  // Rows 0 and 1 have the right ends but inode 0, and row 2 has another port. The search must go
  // on past them to row 3 instead of stopping at the first match.
  EXPECT_EQ(tavrin::ws::socket_owner(table, ipv4_end(kLoopback, 0xD431), server), 1002u);
  // Cut before row 2, the table holds only the rows without an inode, so the answer is nobody and
  // not uid 0.
  EXPECT_EQ(tavrin::ws::socket_owner(table.substr(0, table.find("   2:")), ipv4_end(kLoopback, 0xD431), server),
            std::nullopt);
}

#ifdef __linux__
// Replies of the kernel's socket diagnostics, built as the kernel writes them.
std::string diag_reply(std::uint32_t seq, std::uint16_t type, const std::string& body) {
  nlmsghdr header{};
  // The length covers header and body but not the padding after them, as netlink defines it.
  header.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body.size());
  header.nlmsg_type = type;
  header.nlmsg_seq = seq;
  std::string out(reinterpret_cast<const char*>(&header), sizeof header);
  out.append(NLMSG_HDRLEN - sizeof header, '\0');
  out += body;
  // Padding to netlink's alignment lets two replies be joined into one buffer, with the second
  // starting where a reader looks for it.
  out.append(NLMSG_ALIGN(out.size()) - out.size(), '\0');
  return out;
}

// The part of a reply that describes one socket; an inode of 0 stands for a socket no process
// holds.
std::string socket_body(std::uint32_t uid, std::uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = AF_INET;
  m.idiag_state = 1;
  m.idiag_uid = uid;
  m.idiag_inode = inode;
  return std::string(reinterpret_cast<const char*>(&m), sizeof m);
}

// The kernel sends errno values negated, and 0 is an acknowledgement, not a failure.
std::string error_body(int error) {
  nlmsgerr e{};
  e.error = error;
  return std::string(reinterpret_cast<const char*>(&e), sizeof e);
}

TEST(PeerOwner, ReadsTheKernelsAnswerAboutOneSocket) {
  using Kind = tavrin::ws::DiagAnswer::Kind;
  using tavrin::ws::DiagAnswer;
  using tavrin::ws::read_socket_diag;
  const std::string found = diag_reply(7, SOCK_DIAG_BY_FAMILY, socket_body(1001, 55));
  struct Case {
    std::string reply;
    DiagAnswer answer;
  };
  // "none" means the kernel answered and nobody holds the socket; "unusable" means the reply
  // settles nothing. The cut reply is shorter than its own length field says, "short" is too small
  // for a socket's description, and three bytes do not even make a header.
  const std::vector<Case> cases = {
      {found, {Kind::owner, 1001}},
      {diag_reply(7, SOCK_DIAG_BY_FAMILY, socket_body(0, 0)), {Kind::none, 0}},  // no process holds it
      {diag_reply(7, NLMSG_ERROR, error_body(-ENOENT)), {Kind::none, 0}},
      {diag_reply(7, NLMSG_ERROR, error_body(-EPERM)), {Kind::unusable, 0}},
      {diag_reply(7, NLMSG_ERROR, error_body(0)) + found, {Kind::owner, 1001}},  // an acknowledgement first
      {diag_reply(6, SOCK_DIAG_BY_FAMILY, socket_body(5, 5)) + found, {Kind::owner, 1001}},  // another request's
      {found.substr(0, found.size() - 8), {Kind::unusable, 0}},
      {diag_reply(7, SOCK_DIAG_BY_FAMILY, "short"), {Kind::unusable, 0}},
      {std::string(), {Kind::unusable, 0}},
      {std::string(3, '\xff'), {Kind::unusable, 0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // 7 is the sequence number asked for; a reply numbered 6 is skipped, even with a well-formed
    // owner in it.
    EXPECT_EQ(read_socket_diag(cases[i].reply, 7), cases[i].answer) << i;
  }
  // The request names the socket by its ends in network order.
  const std::string request = tavrin::ws::socket_diag_request(ipv4_end(kLoopback, 0xD431), ipv4_end(kLoopback, 4862), 9);
  ASSERT_EQ(request.size(), sizeof(nlmsghdr) + sizeof(inet_diag_req_v2));
  inet_diag_req_v2 r;
  // Copied out because the string's bytes need not be aligned for the struct.
  std::memcpy(&r, request.data() + sizeof(nlmsghdr), sizeof r);
  EXPECT_EQ(r.sdiag_family, AF_INET);
  EXPECT_EQ(ntohs(r.id.idiag_sport), 0xD431);
  EXPECT_EQ(ntohs(r.id.idiag_dport), 4862);
  // An IPv4 address takes only the first of the four address words.
  EXPECT_EQ(ntohl(r.id.idiag_src[0]), kLoopback);
}
#endif

TEST(PeerOwner, ReadsIpv4MappedRowsOfTheIpv6Table) {
  // An IPv4-mapped address is printed as four words: two of zeros, FFFF0000 for the ::ffff prefix,
  // then the IPv4 address as in the other table.
  const std::string table =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:12FE 01 00000000:00000000 "
      "00:00000000 00000000   777        0 9 1 0\n";
  // The lookup is given plain IPv4 ends, so mapped rows have to compare equal to them.
  EXPECT_EQ(tavrin::ws::socket_owner(table, ipv4_end(kLoopback, 0xD431), ipv4_end(kLoopback, 4862)), 777u);
}

TEST(PeerOwner, ReadsEachRowAndSkipsLinesThatAreNotRows) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:12FE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0100007F:12FE 00000000:0000 0A 00000000:00000000 00:00000000 00000000  10x0        0 1 1 0\n"
      "   2: 0100007F:12FE 0100007F 01 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n"
      "   3: 0100007F:12FE 00000000:0000 1FF 00000000:00000000 00:00000000 00000000  1000        0 3 1 0\n"
      "   4: 0100007F:12FE 0100007F:D431 01 00000000:00000000 00:00000000\n"
      "\n"
      "   5: 0100007F:D431 0100007F:12FE 01 00000000:00000000 00:00000000 00000000  4294967295 0 2 1 0";
  // Each call moves this view past the lines it has read, so the table must outlive it and the
  // calls depend on their order.
  std::string_view rest = table;
  // The heading is no row either, so the first call already returns row 0.
  const auto listener = tavrin::ws::next_socket_row(rest);
  ASSERT_TRUE(listener);
  EXPECT_EQ(listener->local, ipv4_end(kLoopback, 4862));
  EXPECT_EQ(listener->remote, ipv4_end(0, 0));
  EXPECT_EQ(listener->state, tavrin::ws::kListening);
  EXPECT_EQ(listener->uid, 1000u);
  // A bad uid, a remote end without a port, a state past one byte and a
  // short row are skipped, as is the empty line; the last line needs no
  // newline.
  const auto last = tavrin::ws::next_socket_row(rest);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->local, ipv4_end(kLoopback, 0xD431));
  EXPECT_EQ(last->state, 1u);
  // The largest 32-bit value is still a valid uid here and must not be taken for an overflow.
  EXPECT_EQ(last->uid, 4294967295u);
  EXPECT_EQ(tavrin::ws::next_socket_row(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

#ifdef __linux__
TEST(PeerOwner, OwnLoopbackConnectionBelongsToThisUser) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  // Port 0 lets the system choose a free one, which is read back through local_endpoint.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  // The listening socket's backlog completes the connection, so one thread can connect first and
  // accept afterwards.
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  const auto ours = accepted.local_endpoint();
  const auto peer = accepted.remote_endpoint();
  // Takes the accepted socket's view, its own end and then the peer's, and answers with the owner
  // of the peer's socket.
  const auto owner = tavrin::ws::peer_owner(ipv4_end(ours.address().to_v4().to_uint(), ours.port()),
                                            ipv4_end(peer.address().to_v4().to_uint(), peer.port()));
  EXPECT_EQ(owner, static_cast<std::uint32_t>(::geteuid()));
  // Asked of the kernel about that one socket, not read from the tables.
  const auto asked = tavrin::ws::socket_diag_owner(ipv4_end(peer.address().to_v4().to_uint(), peer.port()),
                                                   ipv4_end(ours.address().to_v4().to_uint(), ours.port()));
  EXPECT_EQ(asked, (tavrin::ws::DiagAnswer{tavrin::ws::DiagAnswer::Kind::owner, static_cast<std::uint32_t>(::geteuid())}));

  // The client's check finds the same row: the server's side of its
  // connection, else the listener on the port.
  const unsigned me = ::getuid();
  EXPECT_TRUE(tavrin::commands::peer_is_owned_by(peer.port(), ours.port(), me));
  EXPECT_FALSE(tavrin::commands::peer_is_owned_by(peer.port(), ours.port(), me + 1));
  // A client port that differs from the real one matches no connection, which leaves the
  // listener's row to decide.
  const std::uint16_t unused = peer.port() == 1 ? 2 : 1;
  EXPECT_TRUE(tavrin::commands::peer_is_owned_by(unused, ours.port(), me));
  EXPECT_FALSE(tavrin::commands::peer_is_owned_by(unused, ours.port(), me + 1));
  // Once the client has closed its end, what is left is nobody's.
  client.close();
  const auto after = tavrin::ws::peer_owner(ipv4_end(ours.address().to_v4().to_uint(), ours.port()),
                                            ipv4_end(peer.address().to_v4().to_uint(), peer.port()));
  EXPECT_EQ(after, std::nullopt);
}
#endif

}  // namespace
