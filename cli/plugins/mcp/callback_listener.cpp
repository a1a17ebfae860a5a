/*
 * Runs a small web server on the loopback address and hands back the first callback URL or denial
 * a browser sends it. bind opens the socket, and wait_for_callback takes the listener over and
 * loops, racing the next accept against a channel of outcomes. Each accepted connection runs serve
 * as its own task, which reads a request line, has callback_reply judge it, answers, and sends any
 * outcome down that channel. The port has to be asked for before the wait, since the wait consumes
 * the listener.
 */
#include "cli/plugins/mcp/callback_listener.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/task_group.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"
#include "provider-auth/loopback_io.hpp"

namespace tavrin::plugins::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tavrin_platform::CancellationToken;
using tavrin_platform::Error;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Outcome = Result<std::string>;

constexpr std::string_view kFailurePage =
    "<html><body style=\"font-family:-apple-system\"><h2>Sign-in failed</h2>"
    "<p>Go back to Tavrin and try again.</p></body></html>";

std::string page_response(std::string_view status, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, body.size(), body);
}

// End of stream sets neither flag: the bytes read so far then count as the request. With failed
// set, serve closes the socket without an answer.
struct Line {
  std::string bytes;
  bool timed_out = false;
  bool failed = false;
};

// Reads until the first line feed, the end of the stream or a full buffer,
// within the connection's deadline.
Task<Line> read_line(tcp::socket& socket) {
  // Fixed once for the whole line, so a peer that sends one byte every nine seconds is still cut
  // off after ten seconds in all.
  const auto deadline = tavrin_platform::Clock::now() + kCallbackLineDeadline;
  Line line;
  std::string buffer(kCallbackReadBytes, '\0');
  std::size_t used = 0;
  while (used < buffer.size()) {
    const auto left = deadline - tavrin_platform::Clock::now();
    if (left <= tavrin_platform::Clock::duration::zero()) {
      line.timed_out = true;
      break;
    }
    auto reading = socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used), kTuple);
    auto r = co_await tavrin_platform::with_timeout(left, std::move(reading));
    if (!r) {
      line.timed_out = true;
      break;
    }
    auto [ec, n] = *r;
    if (ec == asio::error::eof) break;
    if (ec) {
      line.failed = true;
      break;
    }
    // Only the new bytes need a search, since an earlier line feed would have ended the loop.
    // Bytes after the line feed may stay in the buffer; callback_reply takes just the first line.
    const std::string_view fresh(buffer.data() + used, n);
    used += n;
    if (fresh.find('\n') != std::string_view::npos) break;
  }
  buffer.resize(used);
  line.bytes = std::move(buffer);
  co_return line;
}

void close_quietly(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.close(ec);
}

Task<void> serve(tcp::socket socket, std::shared_ptr<const std::string> name, std::uint16_t port,
                 tavrin_platform::Sender<Outcome> tx, CancellationToken stop) {
  auto read = co_await tavrin_platform::or_cancel(stop, read_line(socket));
  // A connection that breaks off, or outlives the wait, is just closed.
  if (!read || read->failed) {
    close_quietly(socket);
    co_return;
  }
  // A timed-out connection gets the 404 and no outcome, so the sign-in goes on waiting for the
  // real callback.
  CallbackReply reply = read->timed_out ? CallbackReply{std::string(kCallbackNotFound), std::nullopt}
                                        : callback_reply(read->bytes, *name, port);
  auto writing = asio::async_write(socket, asio::buffer(reply.bytes), kTuple);
  auto written = co_await tavrin_platform::or_cancel(stop, std::move(writing));
  (void)written;
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  close_quietly(socket);
  // Has to come last: the outcome ends the wait, which then stops the connections still being
  // served, so sending it earlier could cut off this page. It is sent even if the write failed,
  // since the callback itself has arrived.
  if (reply.outcome) tx.try_send(std::move(*reply.outcome));
}

struct Accepted {
  boost::system::error_code ec;
  std::optional<tcp::socket> socket;
};

Task<Accepted> accept_next(tcp::acceptor& acceptor) {
  auto [ec, socket] = co_await acceptor.async_accept(kTuple);
  Accepted out;
  out.ec = ec;
  if (!ec) out.socket.emplace(std::move(socket));
  co_return out;
}

// How long the end of the wait gives a connection still being served.
constexpr std::chrono::seconds kConnectionsBound{5};

}  // namespace

// The target is the second word of the request line. With port 5000, "GET /callback?code=a
// HTTP/1.1" gives the success page and a loopback URL ending in ":5000/callback?code=a"; "GET
// /favicon.ico HTTP/1.1" gives the 404 and no outcome. A line of fewer than two words counts as
// "/", also a 404.
CallbackReply callback_reply(std::string_view request, std::string_view display_name, std::uint16_t port) {
  const std::string text = tavrin_platform::unicode::lossy_utf8(request);
  const auto fields = tavrin_platform::unicode::split_white_space(tavrin_provider_auth::loopback::first_line(text));
  const std::string target = fields.size() >= 2 ? std::string(fields[1]) : std::string("/");
  if (!target.starts_with("/callback")) return CallbackReply{std::string(kCallbackNotFound), std::nullopt};
  if (target.find("error=") != std::string::npos)
    return CallbackReply{page_response("400 Bad Request", kFailurePage), Outcome(Error{std::string(kSignInDenied)})};
  // The name comes from a plugin's manifest: it is shown as text, never as markup.
  const std::string page = fmt::format(
      "<html><body style=\"font-family:-apple-system\"><h2>Signed in to {}</h2>"
      "<p>You can close this window and return to Tavrin.</p></body></html>",
      tavrin_platform::text::html_escape(display_name));
  return CallbackReply{page_response("200 OK", page), Outcome(fmt::format("http://127.0.0.1:{}{}", port, target))};
}

struct CallbackListener::Impl {
  std::unique_ptr<tcp::acceptor> acceptor;
};

// The move members and the destructor are defined here, where Impl is complete; unique_ptr could
// not delete it from the header alone.
CallbackListener::CallbackListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
CallbackListener::CallbackListener(CallbackListener&&) noexcept = default;
CallbackListener& CallbackListener::operator=(CallbackListener&&) noexcept = default;
CallbackListener::~CallbackListener() = default;

Result<CallbackListener> CallbackListener::bind(tavrin_platform::Executor ex) {
  auto acceptor = std::make_unique<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Port 0 asks the system for a free port. Each step runs only while ec is clear, so the error
  // reported is that of the first step that failed.
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return CallbackListener(std::make_unique<Impl>(Impl{std::move(acceptor)}));
}

Result<std::uint16_t> CallbackListener::port() const {
  if (!impl_ || !impl_->acceptor) return Error{"the listener is closed"};
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  if (ec) return Error{ec.message()};
  return endpoint.port();
}

Task<Result<std::string>> wait_for_callback(CallbackListener listener, std::string display_name, std::uint16_t port) {
  if (!listener.impl_ || !listener.impl_->acceptor) co_return Error{"the listener is closed"};
  // The listener lives in this frame, so it is closed the moment the wait
  // returns or is dropped.
  std::unique_ptr<tcp::acceptor> acceptor = std::move(listener.impl_->acceptor);
  listener.impl_.reset();
  // The connections still being served stop when the wait ends, however
  // it ends; a wait that returns also awaits them.
  tavrin_platform::TaskGroup connections("sign-in callback");
  // This frame keeps its own tx and hands each connection a copy, so a connection that ends
  // without an outcome does not close the channel.
  auto [tx, rx] = tavrin_platform::unbounded_channel<Outcome>();
  auto name = std::make_shared<const std::string>(std::move(display_name));
  auto ex = co_await asio::this_coro::executor;
  std::optional<Result<std::string>> result;
  while (!result) {
    auto accepting = accept_next(*acceptor);
    auto receiving = rx.recv();
    // Index 0 is a new connection, index 1 an outcome. Racing them lets new connections in while
    // earlier ones are still being read.
    auto got = co_await tavrin_platform::race(std::move(accepting), std::move(receiving));
    if (got.index() == 1) {
      auto& outcome = std::get<1>(got);
      result.emplace(outcome ? std::move(*outcome) : Outcome(Error{"The sign-in callback closed"}));
      break;
    }
    Accepted& accepted = std::get<0>(got);
    // These two mean that no connection was ready, not that the acceptor broke, so the loop tries
    // again instead of ending the sign-in.
    if (accepted.ec == asio::error::would_block || accepted.ec == asio::error::try_again) continue;
    if (accepted.ec || !accepted.socket) {
      result.emplace(Error{accepted.ec.message()});
      break;
    }
    connections.spawn(ex, serve(std::move(*accepted.socket), name, port, tx, connections.token()),
                      "serving a sign-in callback");
  }
  (void)co_await connections.stop(kConnectionsBound);
  co_return std::move(*result);
}

}  // namespace tavrin::plugins::mcp
