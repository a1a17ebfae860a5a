/*
 * Runs the loopback listener of a browser sign-in as coroutines. `wait` takes the bound acceptor
 * out of the listener and gives it to one of two servers: `serve_in_turn` handles connections
 * inside the waiting coroutine, while `serve_each` spawns an accept loop whose connection tasks
 * send outcomes back over a channel. Both get heads from `read_head` and route them through
 * `rules.respond`, which must be set. A reply without an outcome keeps the listener serving; an
 * outcome, the limit or a stop closes it.
 */
#include "provider-auth/loopback_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/unicode.hpp"
#include "provider-auth/callback_pages.hpp"

namespace tavrin_provider_auth::loopback {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Sender;
using tavrin_platform::Task;

namespace {

// Makes socket operations return their error code as a value, so the callers below can branch on
// it instead of catching exceptions.
constexpr auto kCallbackTuple = asio::as_tuple(asio::use_awaitable);

// How reading one request head ended.
struct HeadRead {
  enum class End { Head, StreamEnded, Failed, Expired };
  // Expired is the default, so a plain `HeadRead{}` reports a passed deadline.
  End end = End::Expired;
  std::string bytes;  // Head, StreamEnded: what was read
  std::string error;  // Failed: the read error's text
};

// Reads until the bytes hold CR LF CR LF or the buffer is full, the peer
// ends its stream, the read fails or the deadline passes.
Task<HeadRead> read_head(tcp::socket& socket, const CallbackRules& rules) {
  // One deadline covers the whole head, not each read: with 30 s allowed and 12 s spent on the
  // first read, the next one gets 18 s. A peer that trickles bytes cannot extend its time.
  const auto deadline = tavrin_platform::Clock::now() + rules.connection_deadline;
  std::string buffer(rules.head_buffer_bytes, '\0');
  std::size_t used = 0;
  // Stays Head when the loop ends because the buffer is full, so an oversized head is passed on
  // cut off at `head_buffer_bytes`.
  HeadRead::End end = HeadRead::End::Head;
  while (used < buffer.size()) {
    const auto left = deadline - tavrin_platform::Clock::now();
    if (left <= tavrin_platform::Clock::duration::zero()) co_return HeadRead{};
    auto read = socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used), kCallbackTuple);
    auto r = co_await tavrin_platform::with_timeout(left, std::move(read));
    if (!r) co_return HeadRead{};
    auto [ec, n] = *r;
    // The buffer offered is never empty here, so zero bytes without an error also means that the
    // stream has ended.
    if (ec == asio::error::eof || (!ec && n == 0)) {
      end = HeadRead::End::StreamEnded;
      break;
    }
    if (ec) co_return HeadRead{HeadRead::End::Failed, {}, ec.message()};
    used += n;
    // Searches from the start of the buffer, not just the new bytes, because the terminator may be
    // split across two reads, as CR LF and then CR LF.
    if (std::string_view(buffer.data(), used).find("\r\n\r\n") != std::string_view::npos) break;
  }
  // Drops the unused zero bytes, which would otherwise reach the routing as part of the head.
  buffer.resize(used);
  co_return HeadRead{end, std::move(buffer), {}};
}

Task<void> write_reply(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kCallbackTuple);
  (void)ec;  // the browser going away leaves the outcome as it is
  (void)n;
}

// One connection at a time, until a reply carries the outcome.
Task<Outcome> serve_in_turn(tcp::acceptor& acceptor, CallbackRules rules, std::string expected_state) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kCallbackTuple);
    // These two codes are passing conditions, so accepting is tried again; other errors end the
    // wait.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) co_return Error{ec.message()};
    HeadRead read = co_await read_head(socket, rules);
    boost::system::error_code ignored;
    if (read.end == HeadRead::End::Failed) co_return Error{std::move(read.error)};
    // A silent connection costs only its own deadline: it is closed without an answer and the next
    // one is accepted. While it lasts, other connections wait.
    if (read.end == HeadRead::End::Expired) {
      socket.close(ignored);
      continue;
    }
    // A head cut short by the end of the stream gets here too and is routed as it stands.
    Reply reply = rules.respond(tavrin_platform::unicode::lossy_utf8(read.bytes), expected_state);
    co_await write_reply(socket, reply.bytes);
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    // Returned only after the reply was written, so the browser has been sent its page before the
    // listener goes away.
    if (reply.outcome) co_return std::move(*reply.outcome);
  }
}

// One accepted connection, or none when accepting failed for good.
Task<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kCallbackTuple);
    if (!ec) co_return std::move(socket);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return std::nullopt;
  }
}

Task<void> serve_connection(tcp::socket socket, CallbackRules rules, std::string expected_state, Sender<Outcome> tx) {
  HeadRead read = co_await read_head(socket, rules);
  if (read.end != HeadRead::End::Head) co_return;
  Reply reply = rules.respond(tavrin_platform::unicode::lossy_utf8(read.bytes), expected_state);
  co_await write_reply(socket, reply.bytes);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  // Sent after the page is written, because the first outcome makes `serve_each` stop the accept
  // loop, which cancels the connection tasks. Sending it earlier could cut the page off.
  if (reply.outcome) co_await tx.send(std::move(*reply.outcome));
  socket.close(ec);
}

Task<void> accept_each(std::shared_ptr<tcp::acceptor> acceptor, CallbackRules rules, std::string expected_state,
                       Sender<Outcome> tx, CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  // The connections end with the loop: cancelled, then awaited.
  tavrin_platform::TaskGroup connections("sign-in callback");
  for (;;) {
    auto accepted = co_await tavrin_platform::or_cancel(stop, accept_one(*acceptor));
    // The outer optional is empty when `stop` fired, the inner one when accepting failed for good.
    // Both end the loop.
    if (!accepted || !*accepted) break;
    connections.spawn(ex, serve_connection(std::move(**accepted), rules, expected_state, tx), "sign-in callback");
  }
  boost::system::error_code ec;
  // Closed before the connections are awaited, so no new ones come in during those up to 5
  // seconds.
  acceptor->close(ec);
  (void)co_await connections.stop(std::chrono::seconds(5));
}

// Each connection by its own task; the first outcome ends the wait.
Task<Outcome> serve_each(std::shared_ptr<tcp::acceptor> acceptor, CallbackRules rules, std::string expected_state,
                         std::chrono::milliseconds limit, CancellationToken stop) {
  constexpr std::size_t kOutcomeCapacity = 4;
  auto ex = co_await asio::this_coro::executor;
  // Only one outcome is received. The spare room lets a few other connections deliver theirs
  // without a reader.
  auto [tx, rx] = tavrin_platform::channel<Outcome>(kOutcomeCapacity);
  // Separate from `stop` because the accept loop must also end after an outcome or a timeout, not
  // just when the caller cancels.
  CancellationToken accept_stop;
  auto accept = tavrin_platform::spawn(
      ex, accept_each(std::move(acceptor), rules, std::move(expected_state), std::move(tx), accept_stop));
  auto received = co_await tavrin_platform::or_cancel(stop, tavrin_platform::with_timeout(limit, rx.recv()));
  // The accept task owns the listener; it closes it as it ends.
  accept_stop.cancel();
  // Joined before any result is examined, so every return below happens with the accept task
  // finished.
  co_await accept.join();
  // The layers are peeled from the outside in: no value from `or_cancel` means `stop` fired, none
  // from `with_timeout` means the limit passed, and none from `recv` means the channel closed
  // without an outcome.
  if (!received) co_return Error{std::string(kSignInCancelled)};
  if (!*received) co_return Error{std::string(kTimedOut)};
  if (!**received) co_return Error{"The sign-in callback closed"};
  co_return std::move(***received);
}

}  // namespace

std::string html_response(std::string_view status, std::string_view body, std::string_view extra_headers) {
  // The length counts bytes, not characters, as HTTP requires: a body of one two-byte UTF-8 letter
  // gives 2.
  return fmt::format(
      "HTTP/1.1 {}\r\n{}Content-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, extra_headers, body.size(), body);
}

struct CallbackListener::Impl {
  // Shared so that the accept task can hold the acceptor by itself once `wait` has taken it out of
  // the listener.
  std::shared_ptr<tcp::acceptor> acceptor;
};

// These members are defined here because destroying the `unique_ptr` needs the complete `Impl`,
// which the header only declares.
CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

Result<CallbackListener> CallbackListener::bind(tavrin_platform::Executor ex, std::uint16_t port, bool reuse_address) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Address reuse has to be set before `bind` to affect it. Each step runs only while `ec` is
  // clear, so the error returned is that of the first step that failed.
  if (!ec && reuse_address) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return CallbackListener(std::make_unique<Impl>(Impl{std::move(acceptor)}));
}

// Gives the real port after binding to port 0, and 0 when the endpoint cannot be read. Must not be
// called on a moved-from listener, whose `impl_` is null.
std::uint16_t CallbackListener::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

Task<Outcome> CallbackListener::wait(CallbackListener listener, CallbackRules rules, std::string expected_state,
                                     std::chrono::milliseconds limit, CancellationToken stop) {
  std::shared_ptr<tcp::acceptor> acceptor = std::move(listener.impl_->acceptor);
  listener.impl_.reset();
  if (!rules.one_at_a_time) {
    co_return co_await serve_each(std::move(acceptor), rules, std::move(expected_state), limit, std::move(stop));
  }
  // The limit spans all connections together. `serve_in_turn` only borrows the acceptor, which the
  // local pointer keeps alive until it is closed below.
  auto served = co_await tavrin_platform::or_cancel(
      stop, tavrin_platform::with_timeout(limit, serve_in_turn(*acceptor, rules, std::move(expected_state))));
  boost::system::error_code ec;
  acceptor->close(ec);
  if (!served) co_return Error{std::string(kSignInCancelled)};
  if (!*served) co_return Error{std::string(kTimedOut)};
  co_return std::move(**served);
}

}  // namespace tavrin_provider_auth::loopback
