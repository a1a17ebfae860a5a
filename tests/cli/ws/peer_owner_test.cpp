#include "cli/ws/peer_owner.hpp"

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
}
#endif

}  // namespace
