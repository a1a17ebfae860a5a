/*
 * Opens loopback TCP connections and moves raw bytes over blocking sockets. The one-shot exchange
 * and the long-lived connection object get their descriptor from the same connect helper, where -1
 * stands for no connection; the object's methods test for it and then do nothing or return at
 * once. Reads come in two kinds: those given a limit by the caller stop quietly when it passes,
 * while those built on the hang deadline treat a silent peer as a failure of the test.
 */
#include "support/raw_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "support/hang_guard.hpp"

namespace tavrin_test {

namespace {

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // A connect to a closed loopback port can pick that same port as its own
  // source and connect to itself; nothing listened, so it counts as refused.
  sockaddr_in self{};
  socklen_t len = sizeof self;
  // Both ports are in network byte order, so they compare without conversion.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len) == 0 && self.sin_port == addr.sin_port) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so 0.9 ms left counts as 0 and ends the loop. Stopping here also
    // keeps a negative timeout from poll, which would then wait without end.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // 0 is the peer's orderly end and -1 an error such as a reset; both end the read and keep what
    // came before.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

void send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take only part of the bytes, so the loop goes on from `sent`. MSG_NOSIGNAL makes a
    // write to a closed peer return an error instead of raising SIGPIPE, which would by default
    // kill the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

}  // namespace

RawConnection::RawConnection(std::uint16_t port) : fd_(connect_to(port)) {}
RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}
void RawConnection::send(std::string_view bytes) {
  if (fd_ >= 0) send_all(fd_, bytes);
}
std::string RawConnection::read_to_end(std::chrono::milliseconds limit) {
  return fd_ >= 0 ? read_until_closed(fd_, limit) : std::string();
}

std::string RawConnection::read_exactly(std::size_t n) {
  const auto give_up = hang_deadline();
  std::string out;
  char buf[4096];
  while (fd_ >= 0 && out.size() < n) {
    wait_readable(fd_, give_up, std::to_string(n) + " bytes from the server (" + std::to_string(out.size()) + " came)");
    // Asks for no more than is still missing, so later bytes stay in the socket for the next read:
    // with n = 5000 and 4096 already here, it asks for 904.
    const ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  return out;
}

std::string RawConnection::read_through(std::string_view marker) {
  const auto give_up = hang_deadline();
  std::string out;
  char c;
  // One byte per recv, so nothing behind the marker is taken from the socket and a following read
  // starts right after it. An empty marker matches at once and reads nothing.
  while (fd_ >= 0 && !out.ends_with(marker)) {
    wait_readable(fd_, give_up, "\"" + std::string(marker) + "\" from the server (so far: \"" + out + "\")");
    if (::recv(fd_, &c, 1, 0) != 1) break;
    out.push_back(c);
  }
  return out;
}

bool RawConnection::wait_closed(std::chrono::milliseconds limit) {
  if (fd_ < 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // An error such as a reset counts as closed, just as an orderly end does.
    if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
}

bool RawConnection::send_unread(std::string_view bytes, int times) {
  if (fd_ < 0) return true;
  // The guard spans all the repetitions together, not each write.
  const auto give_up = hang_deadline();
  for (int i = 0; i < times; ++i) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // POLLRDHUP: the peer's end arrives even behind replies left unread.
      pollfd p{fd_, POLLOUT | POLLRDHUP, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(time_left(give_up, "the server to read or close").count()));
      if (ready < 0 && errno == EINTR) continue;
      // Tested before POLLOUT, since a socket whose peer has closed can be reported writable too.
      if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLRDHUP))) return true;
      if (!(p.revents & POLLOUT)) continue;
      // POLLOUT promises room for some bytes, not for all of them; without MSG_DONTWAIT a large
      // send could block here, out of reach of the guard.
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) return true;
      sent += static_cast<std::size_t>(n);
    }
  }
  return false;
}

RawExchange raw_exchange(std::uint16_t port, std::string_view request, bool end_stream,
                         std::chrono::milliseconds limit) {
  RawExchange out;
  const int fd = connect_to(port);
  if (fd < 0) return out;
  out.connected = true;
  send_all(fd, request);
  // Ends only the sending direction: the server reads the end of the stream, while its reply can
  // still arrive.
  if (end_stream) ::shutdown(fd, SHUT_WR);
  out.reply = read_until_closed(fd, limit);
  ::close(fd);
  return out;
}

bool port_accepts(std::uint16_t port) {
  // The kernel completes the handshake for a listening socket, so this succeeds even before the
  // server has called accept.
  const int fd = connect_to(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  std::uint16_t port = 0;
  // The port left at 0 asks the kernel to choose a free one, which getsockname then reads back. A
  // failure of either call leaves the result at 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace tavrin_test
