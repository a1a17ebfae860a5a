/*
 * Sends one JSON request to a server on the loopback address and waits for the frame that answers
 * it. serve_call connects first, then has peer_is_owned_by look the new connection up in the
 * kernel's table, and only after that upgrades to a WebSocket and writes. The stage reached
 * decides the kind of reply: up to the end of the upgrade a failure gives NoServer, except for a
 * wrong owner, while later failures give an error Result, so that the caller does not repeat a
 * request which may have arrived.
 */
#include "cli/commands/serve_call.hpp"

#include <unistd.h>

#include <optional>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "cli/config/config.hpp"
#include "cli/ws/peer_owner.hpp"
#include "platform/json.hpp"

namespace tavrin::commands {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tavrin_platform::Json;
using tavrin_platform::make_error;

bool peer_is_owned_by(std::uint16_t local_port, std::uint16_t peer_port, unsigned uid) {
  // The server's side of this very connection (local end at the peer port,
  // remote end at our port), else the loopback listener on the peer port.
  const auto table = config::read_file("/proc/net/tcp");
  // Without the table ownership cannot be shown, so the answer is no.
  if (!table) return false;
  constexpr std::uint32_t kLoopback = 0x7f000001;
  const ws::SocketEnd server = ws::ipv4_end(kLoopback, peer_port);
  const ws::SocketEnd ours = ws::ipv4_end(kLoopback, local_port);
  std::optional<std::uint32_t> listener;
  std::string_view rest = *table;
  // With our port 40000 and peer port 7000, the row sought has local port 7000 and remote port
  // 40000, and its owner decides alone. A listener is only remembered, because the exact row may
  // still follow.
  while (const auto row = ws::next_socket_row(rest)) {
    if (row->local != server) continue;
    if (row->remote == ours) return row->uid == uid;
    if (row->state == ws::kListening) listener = row->uid;
  }
  return listener && *listener == uid;
}

tavrin_platform::Task<ServeReply> serve_call(std::uint16_t port, std::string method, Json params) {
  const auto ex = co_await asio::this_coro::executor;
  websocket::stream<beast::tcp_stream> ws(ex);
  beast::error_code ec;
  const asio::ip::tcp::endpoint server(asio::ip::make_address_v4("127.0.0.1"), port);
  co_await beast::get_lowest_layer(ws).async_connect(server, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return NoServer{};
  const auto local = beast::get_lowest_layer(ws).socket().local_endpoint(ec);
  if (ec) co_return NoServer{};
  if (!peer_is_owned_by(local.port(), port, ::getuid()))
    co_return tavrin_platform::Result<Json>(
        make_error("Port " + std::to_string(port) + " is held by a process of another user; nothing was sent"));
  co_await ws.async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return NoServer{};

  Json request = Json::object();
  request["id"] = 1;
  request["method"] = method;
  request["params"] = params;
  ws.text(true);
  // The buffer only refers to this string, so it must live until the write has finished.
  const std::string text = request.dump();
  co_await ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return tavrin_platform::Result<Json>(make_error(ec.message()));
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::error::connection_reset)
      co_return tavrin_platform::Result<Json>(make_error("tavrin serve closed the connection"));
    if (ec) co_return tavrin_platform::Result<Json>(make_error(ec.message()));
    if (!ws.got_text()) continue;
    Json frame;
    try {
      frame = Json::parse(beast::buffers_to_string(buffer.data()));
    } catch (const std::exception& e) {
      co_return tavrin_platform::Result<Json>(make_error(e.what()));
    }
    if (!frame.is_object()) continue;
    const auto id = frame.find("id");
    // Frames without our id, such as events, are passed over; a fixed 1 suffices because the
    // connection carries a single request.
    if (id == frame.end() || !id->is_number() || *id != 1) continue;
    // A present "error" wins over any result; without a string message in it the text is a fixed
    // one.
    if (const auto error = frame.find("error"); error != frame.end()) {
      const auto message = error->is_object() ? error->find("message") : error->end();
      if (error->is_object() && message != error->end() && message->is_string())
        co_return tavrin_platform::Result<Json>(make_error(message->get<std::string>()));
      co_return tavrin_platform::Result<Json>(make_error("request failed"));
    }
    // A reply with neither member is a success with null.
    const auto result = frame.find("result");
    co_return tavrin_platform::Result<Json>(result == frame.end() ? Json(nullptr) : *result);
  }
}

}  // namespace tavrin::commands
