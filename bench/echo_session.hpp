// A WebSocket session that sends every text frame back, nothing else: the
// floor the serving benchmarks measure beside, in process and as a process
// of its own (bench/echo_server.cpp).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace tavrin_bench {

inline boost::asio::awaitable<void> echo_session(boost::asio::ip::tcp::socket socket) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  socket.set_option(asio::ip::tcp::no_delay(true));
  beast::websocket::stream<beast::tcp_stream> ws(std::move(socket));
  beast::error_code ec;
  co_await ws.async_accept(asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return;
  for (;;) {
    beast::flat_buffer buffer;
    co_await ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    ws.text(true);
    co_await ws.async_write(buffer.data(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
  }
}

}  // namespace tavrin_bench
