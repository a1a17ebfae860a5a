#include "cli/ws/peer_owner.hpp"

#include "cli/commands/serve_call.hpp"

#include <unistd.h>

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
  EXPECT_EQ(tavrin::ws::socket_owner(table, app, server), 1001u);
  EXPECT_EQ(tavrin::ws::socket_owner(table, server, app), 1000u);
  EXPECT_EQ(tavrin::ws::socket_owner(table, ipv4_end(kLoopback, 1), server), std::nullopt);
  EXPECT_EQ(tavrin::ws::socket_owner("garbage\n\n", app, server), std::nullopt);
}

TEST(PeerOwner, ReadsIpv4MappedRowsOfTheIpv6Table) {
  const std::string table =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:12FE 01 00000000:00000000 "
      "00:00000000 00000000   777        0 9 1 0\n";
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
  std::string_view rest = table;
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
  EXPECT_EQ(last->uid, 4294967295u);
  EXPECT_EQ(tavrin::ws::next_socket_row(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

#ifdef __linux__
TEST(PeerOwner, OwnLoopbackConnectionBelongsToThisUser) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acceptor.local_endpoint());
  tcp::socket accepted = acceptor.accept();
  const auto ours = accepted.local_endpoint();
  const auto peer = accepted.remote_endpoint();
  const auto owner = tavrin::ws::peer_owner(ipv4_end(ours.address().to_v4().to_uint(), ours.port()),
                                            ipv4_end(peer.address().to_v4().to_uint(), peer.port()));
  EXPECT_EQ(owner, static_cast<std::uint32_t>(::geteuid()));

  // The client's check finds the same row: the server's side of its
  // connection, else the listener on the port.
  const unsigned me = ::getuid();
  EXPECT_TRUE(tavrin::commands::peer_is_owned_by(peer.port(), ours.port(), me));
  EXPECT_FALSE(tavrin::commands::peer_is_owned_by(peer.port(), ours.port(), me + 1));
  const std::uint16_t unused = peer.port() == 1 ? 2 : 1;
  EXPECT_TRUE(tavrin::commands::peer_is_owned_by(unused, ours.port(), me));
  EXPECT_FALSE(tavrin::commands::peer_is_owned_by(unused, ours.port(), me + 1));
}
#endif

}  // namespace
