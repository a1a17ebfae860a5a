/*
 * Receives the browser's redirect on a loopback port and turns it into an authorization code or a
 * failure message. A caller binds first, puts the redirect URI into the authorize URL, then gives
 * the object up to the wait. The wait starts an accept task that spawns a serving task per
 * connection; each reads a request head, has the string-only functions decide the answer, and
 * sends an outcome, if there is one, through a channel the wait is reading. The acceptor is shared
 * with the accept task, which is joined before the wait returns.
 */
#include "provider-auth/grok_callback.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "platform/task_group.hpp"
#include "platform/channel.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "platform/text.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/loopback_io.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin_provider_auth::grok {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using tavrin_platform::Error;
using tavrin_platform::Sender;

namespace {

// Awaited operations hand back their error code in a tuple instead of throwing, so the loops below
// can branch on it.
constexpr auto kAwaitTuple = asio::as_tuple(asio::use_awaitable);

std::string_view trim(std::string_view s) { return tavrin_platform::unicode::trim(s); }

// One accepted connection, or none when accepting failed for good.
Task<std::optional<tcp::socket>> accept_one(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kAwaitTuple);
    if (!ec) co_return std::move(socket);
    // No connection was ready yet, so the accept is tried again; other errors give the empty
    // result that ends the accept loop.
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    co_return std::nullopt;
  }
}

// A failed write is ignored, so the caller still delivers the outcome when the browser has already
// hung up.
Task<void> write_all(tcp::socket& socket, const std::string& bytes) {
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), kAwaitTuple);
  (void)ec;
  (void)n;
}

// Reads until the bytes hold CR LF CR LF or the buffer is full; none when
// the read fails, the peer ends the stream or the deadline passes.
Task<std::optional<std::string>> read_head(tcp::socket& socket) {
  // Set once for the whole head, so a slow sender cannot stretch it: if the first read took 12 s
  // of the 30, the next one gets 18.
  const auto deadline = tavrin_platform::Clock::now() + kConnectionDeadline;
  std::string buffer(kHeadBufferBytes, '\0');
  std::size_t used = 0;
  while (used < buffer.size()) {
    const auto left = deadline - tavrin_platform::Clock::now();
    if (left <= tavrin_platform::Clock::duration::zero()) co_return std::nullopt;
    auto read = socket.async_read_some(asio::buffer(buffer.data() + used, buffer.size() - used), kAwaitTuple);
    auto r = co_await tavrin_platform::with_timeout(left, std::move(read));
    if (!r) co_return std::nullopt;
    auto [ec, n] = *r;
    if (ec || n == 0) co_return std::nullopt;
    used += n;
    // The search covers everything read so far, because the terminator may be split, with one CR
    // LF ending a read and the other starting the next.
    if (std::string_view(buffer.data(), used).find("\r\n\r\n") != std::string_view::npos) break;
  }
  // Drops the unused zero fill. A full buffer without the blank line also gets here and is parsed
  // as it stands.
  buffer.resize(used);
  co_return buffer;
}

Task<void> serve(tcp::socket socket, std::string expected_state, Sender<Outcome> tx) {
  auto head = co_await read_head(socket);
  if (!head) co_return;
  Reply reply = respond(tavrin_platform::unicode::lossy_utf8(*head), expected_state);
  // The page is written and the send side shut before the outcome goes out. The outcome wakes the
  // wait, which stops this connection's group, and a page still being written could be cut off.
  co_await write_all(socket, reply.bytes);
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (reply.outcome) co_await tx.send(std::move(*reply.outcome));
  socket.close(ec);
}

// Its sender and the copies held by the serving tasks are the only ones, so once the loop ends
// after a failed accept the waiting side finds the channel closed.
Task<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::string expected_state, Sender<Outcome> tx,
                       CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  // The connections end with the loop: cancelled, then awaited.
  tavrin_platform::TaskGroup connections("sign-in callback");
  for (;;) {
    auto accepted = co_await tavrin_platform::or_cancel(stop, accept_one(*acceptor));
    // The outer value is empty when the stop token fired, the inner one when accepting failed.
    if (!accepted || !*accepted) break;
    connections.spawn(ex, serve(std::move(**accepted), expected_state, tx), "sign-in callback");
  }
  boost::system::error_code ec;
  // Closed before the connections are stopped, so no new request is taken while they wind down.
  acceptor->close(ec);
  (void)co_await connections.stop(std::chrono::seconds(5));
}

}  // namespace

std::optional<Head> parse_head(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // The bound is inclusive, so text ending in LF yields a last empty line: a request line followed
  // by one blank line gives three entries. The entries are views into the text; the head below
  // copies what it keeps.
  while (start <= text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = lf + 1;
  }
  if (lines.empty()) return std::nullopt;
  const auto request = loopback::words(lines[0]);
  if (request.size() < 2) return std::nullopt;
  Head head;
  head.method = std::string(request[0]);
  head.target = std::string(request[1]);
  for (std::size_t i = 1; i < lines.size() && !lines[i].empty(); ++i) {
    // Only the first colon splits, so the colon inside an Origin value such as "https:..." stays
    // in the value.
    const std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = tavrin_platform::text::ascii_lower(trim(lines[i].substr(0, colon)));
    const std::string value(trim(lines[i].substr(colon + 1)));
    if (name == "origin") head.origin = value;
    if (name == "access-control-request-method") head.access_control_request_method = value;
  }
  return head;
}

bool is_callback_path(std::string_view target) {
  constexpr std::string_view kPath = "/callback";
  if (target == kPath) return true;
  // The size test comes first so that the index after the prefix exists. "/callback?code=1"
  // passes, "/callbacks" does not.
  return target.size() > kPath.size() && target.substr(0, kPath.size()) == kPath && target[kPath.size()] == '?';
}

std::string html_response(std::string_view status, std::string_view body, bool cors) {
  const std::string cors_lines =
      cors ? fmt::format("Access-Control-Allow-Origin: {}\r\nVary: Origin\r\n", kSignInOrigin) : std::string();
  return fmt::format(
      "HTTP/1.1 {}\r\n{}Content-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, cors_lines, body.size(), body);
}

std::string preflight_response() {
  return fmt::format(
      "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: {}\r\nAccess-Control-Allow-Methods: GET\r\n"
      "Access-Control-Allow-Private-Network: true\r\n"
      "Vary: Origin, Access-Control-Request-Method, Access-Control-Request-Private-Network\r\n"
      "Content-Length: 0\r\nConnection: close\r\n\r\n",
      kSignInOrigin);
}

Outcome callback_outcome(std::string_view target, std::string_view expected_state) {
  std::optional<std::string> code, state, error;
  for (const auto& [key, value] : tavrin_platform::url::split_query(tavrin_platform::url::query_of(target))) {
    if (key == "code") {
      code = tavrin_platform::url::urldecode(value);
    } else if (key == "state") {
      state = tavrin_platform::url::urldecode(value);
    } else if (key == "error_description") {
      error = tavrin_platform::url::urldecode(value);
    } else if (key == "error") {
      // The description wins whichever order the two arrive in:
      // "error=denied&error_description=Declined" and its reverse both report "Declined".
      if (!error) error = tavrin_platform::url::urldecode(value);
    }
  }
  if (error) return Error{"Sign-in was denied: " + *error};
  // The state is compared before the code is looked at, so a code from a different sign-in attempt
  // is not accepted.
  if (!state || *state != expected_state) return Error{std::string(kStateMismatch)};
  if (code) return std::move(*code);
  return Error{"The callback carried no authorization code"};
}

Reply respond(std::string_view head_text, std::string_view expected_state) {
  const auto head = parse_head(head_text);
  if (!head) return Reply{html_response("400 Bad Request", kNotFoundPage, false), std::nullopt};
  // Also false without an Origin header. A plain navigation is therefore served below, but its
  // page carries no CORS lines.
  const bool allowed = head->origin && *head->origin == kSignInOrigin;
  if (head->method == "GET" && is_callback_path(head->target) && (!head->origin || allowed)) {
    Outcome outcome = callback_outcome(head->target, expected_state);
    std::string bytes = outcome ? html_response("200 OK", kGrokSuccessPage, allowed)
                                : html_response("400 Bad Request", kFailurePage, allowed);
    return Reply{std::move(bytes), std::move(outcome)};
  }
  if (head->method == "OPTIONS" && allowed && head->access_control_request_method &&
      loopback::iequals_ascii(*head->access_control_request_method, "GET") && is_callback_path(head->target)) {
    return Reply{preflight_response(), std::nullopt};
  }
  // A GET from a foreign origin ends here too. Having no outcome, it leaves the wait running.
  return Reply{html_response("404 Not Found", kNotFoundPage, false), std::nullopt};
}

struct Callback::Impl {
  std::shared_ptr<tcp::acceptor> acceptor;
};

Callback::Callback(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defined here because the unique_ptr needs the complete Impl.
Callback::Callback(Callback&&) noexcept = default;
Callback& Callback::operator=(Callback&&) noexcept = default;
Callback::~Callback() = default;

Result<Callback> Callback::bind(tavrin_platform::Executor ex) {
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->open(tcp::v4(), ec);
  // Each step runs only if the one before succeeded, so the code reported is that of the first
  // failure.
  if (!ec) acceptor->bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{ec.message()};
  return Callback(std::make_unique<Impl>(Impl{std::move(acceptor)}));
}

std::uint16_t Callback::port() const {
  boost::system::error_code ec;
  const auto endpoint = impl_->acceptor->local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::string Callback::redirect_uri() const { return fmt::format("http://127.0.0.1:{}/callback", port()); }

Task<Outcome> Callback::wait(Callback callback, std::string expected_state, std::chrono::milliseconds limit,
                             CancellationToken stop) {
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = tavrin_platform::channel<Outcome>(kResultCapacity);
  // Separate from the caller's token, since accepting must also end after a result or a timeout.
  CancellationToken accept_stop;
  auto accept = tavrin_platform::spawn(ex, accept_loop(callback.impl_->acceptor, std::move(expected_state),
                                                       std::move(tx), accept_stop));
  // Gives up this share of the acceptor, leaving the accept task as its owner.
  callback.impl_.reset();
  auto received = co_await tavrin_platform::or_cancel(stop, tavrin_platform::with_timeout(limit, rx.recv()));
  // The accept task owns the listener; it closes it as it ends.
  accept_stop.cancel();
  co_await accept.join();
  // The layers are peeled from the outside in: cancelled, timed out, channel closed, then the
  // outcome itself.
  if (!received) co_return Error{std::string(kSignInCancelled)};
  if (!*received) co_return Error{std::string(kTimedOut)};
  if (!**received) co_return Error{"The sign-in callback closed"};
  co_return std::move(***received);
}

}  // namespace tavrin_provider_auth::grok
