/*
 * Waits on a loopback port for the browser's sign-in redirect and turns it into an authorization
 * code or an error. wait_on_port binds the port and runs serve_connections under the time limit
 * and the stop token. That loop reads one request at a time with read_request and hands its text
 * to respond, which does no I/O: it returns the bytes to send and, when the wait is over, the
 * outcome. A reply without an outcome sends the loop back to accept.
 */
#include "provider-auth/chatgpt_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/unicode.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/loopback_io.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin_provider_auth::chatgpt {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tavrin_platform::Error;

namespace {

// Errors come back as a value beside the result instead of being thrown, which the checks of ec
// below rely on.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string page(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

// What one connection sent: its bytes up to the end of the head or the
// buffer's size (the peer ending the stream ends the request), a read
// error's text, or none when the deadline passed.
struct Read {
  std::optional<std::string> bytes;
  std::optional<std::string> error;
};

Task<Read> read_request(tcp::socket& socket) {
  // Set once for the whole request, so a peer that sends a byte now and then cannot extend its
  // time.
  const auto deadline = tavrin_platform::Clock::now() + kConnectionDeadline;
  std::string buffer(kRequestBufferBytes, '\0');
  std::size_t used = 0;
  while (used < buffer.size()) {
    const auto left = deadline - tavrin_platform::Clock::now();
    if (left <= tavrin_platform::Clock::duration::zero()) co_return Read{};
    auto read = socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used), kTuple);
    auto r = co_await tavrin_platform::with_timeout(left, std::move(read));
    if (!r) co_return Read{};
    auto [ec, n] = *r;
    // A peer that closes without sending anything yields an empty string, not none, so it is still
    // answered rather than dropped as timed out.
    if (ec == asio::error::eof) break;
    if (ec) co_return Read{std::nullopt, ec.message()};
    used += n;
    // Searches all the bytes so far, since the blank line may be split between two reads.
    if (std::string_view(buffer.data(), used).find("\r\n\r\n") != std::string_view::npos) break;
  }
  buffer.resize(used);
  co_return Read{std::move(buffer), std::nullopt};
}

Task<Outcome> serve_connections(tcp::acceptor& acceptor, std::string expected_state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return Error{ec.message()};
    Read read = co_await read_request(socket);
    boost::system::error_code ignored;
    if (read.error) co_return Error{std::move(*read.error)};
    if (!read.bytes) {
      socket.close(ignored);
      continue;
    }
    Reply reply = respond(tavrin_platform::unicode::lossy_utf8(*read.bytes), expected_state);
    // The buffer only points into reply, which must live until the write ends. A failed write is
    // ignored: a code already received counts even if the browser has gone.
    auto [wec, n] = co_await asio::async_write(socket, asio::buffer(reply.bytes), kTuple);
    (void)wec;
    (void)n;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    if (reply.outcome) co_return std::move(*reply.outcome);
  }
}

}  // namespace

std::string redirect_uri(std::uint16_t port) { return fmt::format("http://localhost:{}/auth/callback", port); }

Reply respond(std::string_view request_text, std::string_view expected_state) {
  const auto request_line = loopback::words(loopback::first_line(request_text));
  if (request_line.size() < 2 || request_line[1].substr(0, 14) != "/auth/callback") {
    return Reply{std::string(kNotFoundResponse), std::nullopt};
  }
  std::optional<std::string> code, state, error;
  for (const auto& [key, value] : tavrin_platform::url::split_query(tavrin_platform::url::query_of(request_line[1]))) {
    if (key == "code") code = tavrin_platform::url::urldecode(value);
    if (key == "state") state = tavrin_platform::url::urldecode(value);
    if (key == "error") error = tavrin_platform::url::urldecode(value);
  }
  const bool state_ok = state && *state == expected_state;
  // Of these cases only a missing code, with no error and a matching state, leaves the outcome
  // empty and the wait running.
  if (error || !state_ok || !code) {
    Reply reply{page("400 Bad Request", kFailurePage), std::nullopt};
    if (error) {
      reply.outcome = Outcome(Error{"Sign-in was denied: " + *error});
    } else if (!state_ok) {
      reply.outcome = Outcome(Error{std::string(kStateMismatch)});
    }
    return reply;
  }
  return Reply{page("200 OK", kChatGptSuccessPage), Outcome(std::move(*code))};
}

Task<Outcome> wait_on_port(std::uint16_t port, std::string expected_state, std::chrono::milliseconds limit,
                           CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(tcp::v4(), ec);
  // Each step runs only if the ones before it succeeded, so ec keeps the first failure. The option
  // has to be set before bind to affect it.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return Error{fmt::format("Cannot listen on port {}: {}", port, ec.message())};
  // Two layers of result: the outer one is empty when stop fired, the inner one when the limit
  // passed.
  auto served = co_await tavrin_platform::or_cancel(
      stop, tavrin_platform::with_timeout(limit, serve_connections(acceptor, std::move(expected_state))));
  acceptor.close(ec);
  if (!served) co_return Error{std::string(kSignInCancelled)};
  if (!*served) co_return Error{std::string(kTimedOut)};
  co_return std::move(**served);
}

}  // namespace tavrin_provider_auth::chatgpt
