/*
 * Gives tests a blocking WebSocket client by running one asynchronous operation at a time on a
 * private io_context. The helper bounded starts an operation, runs the context until it is done
 * and returns its error, so a silent server ends in a timeout. WsClient::connect opens the socket
 * and upgrades it before handing out a client, and upgrade_status sends the upgrade as plain HTTP
 * to learn the answer's status.
 */
#include "support/ws_client.hpp"

#include <chrono>
#include <stdexcept>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "support/hang_guard.hpp"

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tcp::socket open_socket(asio::io_context& io, std::uint16_t port, const WsClientOptions& options) {
  tcp::socket socket(io);
  socket.open(tcp::v4());
  // The receive buffer must be set between open and connect, because TCP settles its window
  // scaling during the connection handshake.
  if (options.receive_buffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(options.receive_buffer));
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  socket.set_option(tcp::no_delay(true));
  return socket;
}

std::string host_of(std::uint16_t port, const WsClientOptions& options) {
  return options.host.value_or("127.0.0.1:" + std::to_string(port));
}

// Runs one operation on `stream` to its end; a timeout means `give_up`
// passed first. The stream's expiry only bounds asynchronous operations,
// so a read that must not wait for ever runs as one, alone on the
// client's own context.
template <class Start>
beast::error_code bounded(asio::io_context& io, beast::tcp_stream& stream, HangDeadline give_up, Start start) {
  stream.expires_at(give_up);
  beast::error_code ec;
  // Capturing ec by reference works because run() returns only after this handler has been called.
  start([&ec](beast::error_code e, auto&&...) { ec = e; });
  // A context that ran out of work stays stopped, and without this the second operation on it
  // would never run.
  io.restart();
  io.run();
  return ec;
}
}  // namespace

struct WsClient::Impl {
  // Declared before the stream so that it is destroyed after it; the stream's socket and timers
  // depend on the context.
  asio::io_context io;
  websocket::stream<beast::tcp_stream> ws{io};

  template <class Start>
  beast::error_code bounded(HangDeadline give_up, Start start) {
    return tavrin_test::bounded(io, beast::get_lowest_layer(ws), give_up, std::move(start));
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, WsClientOptions options) {
  auto impl = std::make_unique<Impl>();
  beast::get_lowest_layer(impl->ws).socket() = open_socket(impl->io, port, options);
  // The decorator is stored in the stream, so it holds its own copy of origin instead of a
  // reference to options.
  impl->ws.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& req) {
    if (origin) req.set(http::field::origin, *origin);
  }));
  // Accepts messages of up to 64 MiB (64 << 20 = 67108864 bytes); a larger one makes the read
  // fail.
  impl->ws.read_message_max(std::size_t{64} << 20);
  websocket::response_type res;
  const auto ec = impl->bounded(hang_deadline(), [&](auto done) {
    impl->ws.async_handshake(res, host_of(port, options), options.target, std::move(done));
  });
  if (ec == beast::error::timeout) hung("the answer to a WebSocket upgrade");
  if (ec) throw std::runtime_error("upgrade failed: " + ec.message());
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

// Builds the upgrade request by hand and reads the answer as ordinary HTTP, so a refusal yields
// its status instead of an exception. An error other than a timeout, in either the write or the
// read, gives 0.
int WsClient::upgrade_status(std::uint16_t port, WsClientOptions options) {
  asio::io_context io;
  beast::tcp_stream stream(open_socket(io, port, options));
  http::request<http::empty_body> req{http::verb::get, options.target, 11};
  req.set(http::field::host, host_of(port, options));
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  // A fixed key is enough because only the status is returned; the accept value computed from the
  // key is not checked.
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  if (options.origin) req.set(http::field::origin, *options.origin);
  // One deadline covers both the write and the read.
  const auto give_up = hang_deadline();
  auto ec = bounded(io, stream, give_up, [&](auto done) { http::async_write(stream, req, std::move(done)); });
  if (ec == beast::error::timeout) hung("the server to take a WebSocket upgrade");
  if (ec) return 0;
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  ec = bounded(io, stream, give_up, [&](auto done) { http::async_read(stream, buffer, res, std::move(done)); });
  if (ec == beast::error::timeout) hung("the answer to a WebSocket upgrade");
  if (ec) return 0;
  return static_cast<int>(res.result_int());
}

void WsClient::send_text(const std::string& text) {
  // The message type is a setting that stays on the stream, so both send methods set it before
  // each write.
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text));
}

void WsClient::send_binary(const std::string& bytes) {
  impl_->ws.binary(true);
  impl_->ws.write(asio::buffer(bytes));
}

std::optional<std::string> WsClient::read_text() { return read_text(hang_deadline()); }

// Returns the next whole text message and skips binary ones. The deadline stays fixed across
// skipped messages, so a steady flow of binary data cannot extend the wait.
std::optional<std::string> WsClient::read_text(std::chrono::steady_clock::time_point give_up) {
  for (;;) {
    // A read appends to its buffer, so a new one per message keeps skipped binary data out of the
    // text.
    beast::flat_buffer buffer;
    const auto ec = impl_->bounded(give_up, [&](auto done) { impl_->ws.async_read(buffer, std::move(done)); });
    if (ec == beast::error::timeout) hung("a WebSocket frame from the server");
    if (ec) return std::nullopt;
    if (impl_->ws.got_text()) return beast::buffers_to_string(buffer.data());
  }
}

// Takes the next text message as the reply without comparing ids, so read any earlier text
// messages before calling. It throws when the connection ends first.
tavrin_platform::Json WsClient::call(const tavrin_platform::Json& id, const std::string& method,
                                     const tavrin_platform::Json& params) {
  tavrin_platform::Json request = {{"id", id}, {"method", method}};
  if (!params.is_null()) request["params"] = params;
  send_text(request.dump());
  auto reply = read_text();
  if (!reply) throw std::runtime_error("connection ended before the reply");
  return tavrin_platform::parse_json(*reply);
}

// The closing handshake waits for the server's own close frame, so it runs under the hang
// deadline.
void WsClient::close() {
  // Whether the server answered the close or not, the connection is done.
  (void)impl_->bounded(hang_deadline(),
                       [&](auto done) { impl_->ws.async_close(websocket::close_code::normal, std::move(done)); });
}

}  // namespace tavrin_test
