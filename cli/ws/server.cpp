#include "cli/ws/server.hpp"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "cli/ws/guard.hpp"
#include "cli/ws/request.hpp"
#include "platform/cancel.hpp"
#include "platform/log.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/unicode.hpp"

namespace tavrin::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using tavrin_platform::CancellationToken;
using tavrin_platform::Executor;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

constexpr const char* kWsServerTarget = "tavrin::ws";
constexpr std::uint32_t kLoopback = 0x7f000001;
// An HTTP request head larger than this is no request of the app.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// How much of a message one read takes at most; the shared budget of
// unfinished messages is checked between reads.
constexpr std::size_t kReadChunk = 64 * 1024;

SocketEnd end_of(const tcp::endpoint& ep) {
  const auto address = ep.address();
  if (address.is_v4()) return ipv4_end(address.to_v4().to_uint(), ep.port());
  SocketEnd end;
  end.address = address.to_v6().to_bytes();
  end.port = ep.port();
  return end;
}

auto ec_token(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// One open WebSocket. Every coroutine touching `ws` runs on the socket's
// strand; `stop` ends the writer and the event pump.
struct Connection {
  Connection(beast::tcp_stream stream, std::size_t max_queued) : ws(std::move(stream)), max_queued_bytes(max_queued) {}
  websocket::stream<beast::tcp_stream> ws;
  CancellationToken stop;
  std::atomic<std::size_t> in_flight{0};
  tavrin_platform::Notify slot_freed;
  tavrin_platform::Sender<std::string> queue;  // the outgoing queue, for end()

  // Bytes queued for the writer and not yet sent; the writer wakes the
  // event pump through `drained` while it waits for room.
  std::atomic<std::size_t> queued_bytes{0};
  const std::size_t max_queued_bytes;
  std::atomic<bool> pump_waiting{false};
  tavrin_platform::Notify drained;
  std::atomic<bool> closed_unread{false};  // logged once
  // A reply the read loop writes itself, found nothing queued or being
  // written (strand-only): its text lives here until the write completes,
  // and the writer waits for that before its own next write.
  std::string direct_text;
  bool direct_writing = false;
  bool awaiting_direct = false;
  tavrin_platform::Notify direct_done;
  // Bytes of the message being received: this connection's share of the
  // server's budget of unfinished messages.
  std::atomic<std::size_t> unfinished{0};

  // Events wait once this much is queued: the rest is room for replies.
  std::size_t event_room() const { return max_queued_bytes / 4; }

  // The writer sent (or dropped) `n` queued bytes.
  void sent(std::size_t n) {
    queued_bytes.fetch_sub(n);
    if (pump_waiting.load()) drained.notify_one();
  }

  // On the strand: ends every wait of the connection's own tasks.
  void end() {
    stop.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    // A writer parked on an empty queue takes this and sees the stop; a
    // writer with a full queue fails on the closed socket instead.
    queue.try_send(std::string());
  }
};

// One accepted socket's place under the socket cap, from the accept until
// its task ends or it is dropped to make room. The flags are guarded by
// the server's mutex.
struct SocketSlot {
  CancellationToken drop;  // closes the socket; a child of the server's stop
  bool dropped = false;    // closed to make room: its place went to another
};

// A warning a flood can raise thousands of times a second: the first is
// logged at once, the rest at most once a second with how many came.
struct ThrottledWarning {
  explicit ThrottledWarning(const char* m) : message(m) {}
  const char* message;
  std::mutex mu;
  std::size_t pending = 0;
  bool flushing = false;
};

}  // namespace

struct Server::Impl {
  Executor ex;
  asio::strand<Executor> accept_strand;
  tcp::acceptor acceptor;
  std::shared_ptr<Backend> backend;
  ServerOptions options;
  std::uint16_t port = 0;

  std::mutex mu;
  bool stopped = false;
  std::vector<std::weak_ptr<Connection>> live;
  // Fired by stop(): ends connections still speaking plain HTTP.
  CancellationToken stopping;
  // The connection and request tasks; run() returns once stop() was called
  // and every one of them has ended.
  tavrin_platform::TaskGroup tasks{"local server"};
  // Open sockets (under `mu`, with the slots of those not yet upgraded,
  // oldest first), and the bytes of messages every connection is still
  // receiving: each bounded, so no number of clients can exhaust the
  // process.
  std::size_t sockets = 0;
  std::deque<std::shared_ptr<SocketSlot>> not_upgraded;
  std::atomic<std::size_t> buffered{0};
  // Told whenever a message's share of the budget is given back.
  tavrin_platform::WatchSender<std::uint64_t> released{0};

  ThrottledWarning refused_peer{"refused connections of another user"};
  ThrottledWarning made_room{"closed connections that had not upgraded, to make room for new ones"};
  ThrottledWarning refused_full{"refused connections: too many WebSockets open"};

  Impl(Executor e, std::shared_ptr<Backend> b, ServerOptions o)
      : ex(e), accept_strand(asio::make_strand(e)), acceptor(accept_strand), backend(std::move(b)),
        options(std::move(o)) {
    if (!options.peer_check) options.peer_check = same_user_peer;
  }

  // False when the server is stopping (the connection must end).
  bool track(const std::shared_ptr<Connection>& conn) {
    std::lock_guard g(mu);
    if (stopped) return false;
    std::erase_if(live, [](const auto& w) { return w.expired(); });
    live.push_back(conn);
    return true;
  }

  // The open connection, other than `self`, holding the most bytes of an
  // unfinished message, when that is more than `than`.
  std::shared_ptr<Connection> largest_unfinished(const Connection* self, std::size_t than) {
    std::lock_guard g(mu);
    std::shared_ptr<Connection> found;
    std::size_t most = than;
    for (const auto& weak : live) {
      auto conn = weak.lock();
      if (!conn || conn.get() == self) continue;
      const std::size_t held = conn->unfinished.load();
      if (held > most) {
        most = held;
        found = std::move(conn);
      }
    }
    return found;
  }
};

namespace {

using Impl = Server::Impl;

// Holds one of the server's socket slots from the accept until the
// socket's task ends (unless it was dropped to make room, which handed the
// slot to the socket that took its place).
class OpenSocket {
 public:
  OpenSocket(std::shared_ptr<Impl> s, std::shared_ptr<SocketSlot> slot) : s_(std::move(s)), slot_(std::move(slot)) {}
  OpenSocket(OpenSocket&& o) noexcept : s_(std::move(o.s_)), slot_(std::move(o.slot_)) {}
  OpenSocket& operator=(OpenSocket&&) = delete;
  ~OpenSocket() {
    if (!s_) return;
    std::lock_guard g(s_->mu);
    std::erase(s_->not_upgraded, slot_);
    if (!slot_->dropped) --s_->sockets;
  }

  const SocketSlot& slot() const { return *slot_; }
  // Before the switch to WebSocket: false when the socket was dropped to
  // make room meanwhile (it must end); else it is never dropped again.
  bool upgrading() {
    std::lock_guard g(s_->mu);
    if (slot_->dropped) return false;
    std::erase(s_->not_upgraded, slot_);
    return true;
  }

 private:
  std::shared_ptr<Impl> s_;
  std::shared_ptr<SocketSlot> slot_;
};

// The share of the server's budget for unfinished messages that one
// message being received holds; given back when it goes.
class BufferedBytes {
 public:
  BufferedBytes(Impl& s, Connection& conn) : s_(s), conn_(conn) {}
  BufferedBytes(const BufferedBytes&) = delete;
  BufferedBytes& operator=(const BufferedBytes&) = delete;
  ~BufferedBytes() {
    if (held_ == 0) return;
    conn_.unfinished.fetch_sub(held_);
    s_.buffered.fetch_sub(held_);
    s_.released.send(0);
  }

  // Grows the share to `size` bytes; false (and unchanged) when the
  // budget has no room for it.
  bool cover(std::size_t size) {
    if (size <= held_) return true;
    const std::size_t more = size - held_;
    if (s_.buffered.fetch_add(more) + more > s_.options.max_buffered_bytes) {
      s_.buffered.fetch_sub(more);
      return false;
    }
    conn_.unfinished.fetch_add(more);
    held_ = size;
    return true;
  }

 private:
  Impl& s_;
  Connection& conn_;
  std::size_t held_ = 0;
};

// The server's stop, or a connection ended from another strand.
void end_on_strand(const std::shared_ptr<Connection>& conn) {
  asio::post(conn->ws.get_executor(), [conn] { conn->end(); });
}

Task<void> flush_warning(std::shared_ptr<Impl> server, ThrottledWarning& line) {
  for (;;) {
    std::size_t count = 0;
    {
      std::lock_guard g(line.mu);
      count = std::exchange(line.pending, 0);
      if (count == 0) {
        line.flushing = false;
        co_return;
      }
    }
    tavrin_platform::log::warn(kWsServerTarget, line.message, {{"count", std::to_string(count)}});
    // A stopping server tells what is left at once.
    (void)co_await tavrin_platform::sleep_for(std::chrono::seconds(1), server->stopping);
  }
}

// Counts one more of `line` (a member of `server`).
void note(const std::shared_ptr<Impl>& server, ThrottledWarning& line) {
  {
    std::lock_guard g(line.mu);
    ++line.pending;
    if (line.flushing) return;
    line.flushing = true;
  }
  if (!server->tasks.spawn(server->ex, flush_warning(server, line), "log of refused connections")) {
    std::lock_guard g(line.mu);
    line.flushing = false;
  }
}

template <class Body>
http::response<http::string_body> plain_response(const http::request<Body>& req, http::status status,
                                                 std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.keep_alive(req.keep_alive() && status == http::status::ok);
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

// On the strand: until the reply the read loop is writing itself is sent.
// Closing the socket (the connection's end) ends that write too.
Task<void> direct_write_ended(Connection& conn) {
  while (conn.direct_writing) {
    conn.awaiting_direct = true;
    co_await conn.direct_done.notified();
  }
}

// On the strand, with nothing queued or being written: the reply goes to
// the socket at once, without waking the writer. The write is not awaited,
// so that a peer that reads nothing still has its requests read, and its
// replies then queue against the bound as every other.
void write_at_once(const std::shared_ptr<Connection>& conn, std::string text) {
  conn->queued_bytes.fetch_add(text.size());
  tavrin_platform::memory::note_transient(text.size());
  conn->direct_text = std::move(text);
  conn->direct_writing = true;
  conn->ws.text(true);
  conn->ws.async_write(asio::buffer(conn->direct_text),
                       asio::bind_executor(conn->ws.get_executor(), [conn](beast::error_code ec, std::size_t) {
                         conn->direct_writing = false;
                         conn->sent(conn->direct_text.size());
                         conn->direct_text = std::string();
                         if (std::exchange(conn->awaiting_direct, false)) conn->direct_done.notify_one();
                         if (ec) conn->end();
                       }));
}

Task<void> write_loop(std::shared_ptr<Connection> conn, tavrin_platform::Receiver<std::string> queue) {
  for (;;) {
    auto next = queue.try_recv();
    if (!next) {
      // The queue ran dry: a burst of events may be over, and what it
      // allocated can go back to the system before the writer parks.
      tavrin_platform::memory::settle();
      // A stopping connection wakes a parked writer with an empty message.
      next = co_await queue.recv();
    }
    if (!next || conn->stop.is_cancelled()) break;
    co_await direct_write_ended(*conn);
    if (conn->stop.is_cancelled()) break;
    const std::string text = std::move(*next);
    tavrin_platform::memory::note_transient(text.size());
    conn->ws.text(true);
    beast::error_code ec;
    co_await conn->ws.async_write(asio::buffer(text), ec_token(ec));
    conn->sent(text.size());
    if (ec) break;
  }
  // Dropping the queue's receiving end closes it for every sender.
}

// Queues a reply (or the answer to a frame that is no request), waiting
// while the queue's slots are full. A peer that lets the whole byte bound
// pile up unsent is not reading its replies: the connection ends instead,
// and the reply is dropped.
Task<void> queue_reply(std::shared_ptr<Connection> conn, const tavrin_platform::Sender<std::string>& queue,
                       std::string text) {
  const std::size_t size = text.size();
  if (conn->queued_bytes.fetch_add(size) > conn->max_queued_bytes) {
    conn->queued_bytes.fetch_sub(size);
    if (!conn->closed_unread.exchange(true)) {
      tavrin_platform::log::warn(kWsServerTarget, "closed a connection that does not read its replies",
                                 {{"limit", std::to_string(conn->max_queued_bytes)}});
    }
    end_on_strand(conn);
    co_return;
  }
  if (!co_await queue.send(std::move(text))) conn->queued_bytes.fetch_sub(size);  // the connection is gone
}

// A reply of the read loop (on the strand): written at once when nothing
// is queued or being written, so it keeps its place behind what is; else
// queued as every reply.
Task<void> send_reply(const std::shared_ptr<Connection>& conn, const tavrin_platform::Sender<std::string>& queue,
                      std::string text) {
  if (conn->queued_bytes.load() == 0 && !conn->stop.is_cancelled()) {
    write_at_once(conn, std::move(text));
    co_return;
  }
  co_await queue_reply(conn, queue, std::move(text));
}

// Waits until the events queued for the connection leave it room for
// more; false when the connection stops first. Meanwhile the broadcast
// goes on without this connection, which then gets one snapshot.
Task<bool> room_for_events(Connection& conn) {
  while (conn.queued_bytes.load() > conn.event_room()) {
    conn.pump_waiting.store(true);
    // Sent between the look and the flag: the writer did not see the flag.
    if (conn.queued_bytes.load() <= conn.event_room()) {
      conn.pump_waiting.store(false);
      break;
    }
    const bool woke = co_await tavrin_platform::or_cancel(conn.stop, conn.drained.notified());
    conn.pump_waiting.store(false);
    if (!woke) co_return false;
  }
  co_return true;
}

// Queues an event's text; false when the queue is closed.
Task<bool> queue_event(Connection& conn, const tavrin_platform::Sender<std::string>& queue, std::string text) {
  const std::size_t size = text.size();
  conn.queued_bytes.fetch_add(size);
  if (co_await queue.send(std::move(text))) co_return true;
  conn.queued_bytes.fetch_sub(size);
  co_return false;
}

Task<void> event_loop(std::shared_ptr<Connection> conn, std::shared_ptr<Backend> backend,
                      tavrin_platform::BroadcastReceiver<events::Event> events,
                      tavrin_platform::Sender<std::string> queue) {
  using tavrin_platform::BroadcastLagged;
  using tavrin_platform::BroadcastValue;
  for (;;) {
    if (!co_await room_for_events(*conn)) break;
    // Only a wait for the next event needs to race the stop.
    auto next = events.try_recv();
    if (!next) next = co_await tavrin_platform::or_cancel(conn->stop, events.recv());
    if (!next || conn->stop.is_cancelled()) break;
    if (auto* value = std::get_if<BroadcastValue<events::Event>>(&*next)) {
      std::string text;
      try {
        text = value->value.to_text();
      } catch (const std::exception& e) {
        tavrin_platform::log::warn(kWsServerTarget, "serialising event", {{"error", e.what()}});
        continue;
      }
      if (!co_await queue_event(*conn, queue, std::move(text))) break;
    } else if (std::holds_alternative<BroadcastLagged>(*next)) {
      // One fresh picture stands in for everything this connection missed;
      // a closed queue ends the loop at the next event.
      co_await queue_event(*conn, queue, backend->snapshot_text());
    } else {
      break;  // the broadcast is gone
    }
  }
  conn->end();
}

// The reply to one request: the dispatcher's result or error, with the
// request's id.
Task<std::string> answer(Backend& backend, Request request) {
  Json params = request.params ? std::move(*request.params) : Json(nullptr);
  if (backend.writes_text(request.method)) {
    Result<std::string> result = tavrin_platform::make_error("request failed");
    try {
      result = co_await backend.dispatch_text(std::move(request.method), std::move(params));
    } catch (const std::exception& e) {
      result = tavrin_platform::make_error(e.what());
    }
    co_return reply_text(request.id_text, std::move(result));
  }
  Outcome outcome = tavrin_platform::make_error("request failed");
  try {
    outcome = co_await backend.dispatch(std::move(request.method), std::move(params));
  } catch (const std::exception& e) {
    outcome = tavrin_platform::make_error(e.what());
  }
  co_return reply_text(request.id_text, outcome);
}

Task<void> run_request(std::shared_ptr<Connection> conn, std::shared_ptr<Backend> backend,
                       tavrin_platform::Sender<std::string> queue, Request request) {
  std::string text = co_await answer(*backend, std::move(request));
  co_await queue_reply(conn, queue, std::move(text));  // dropped when the connection is gone
  conn->in_flight.fetch_sub(1);
  conn->slot_freed.notify_one();
}

// Grows the share of the unfinished-message budget that `held` (the
// message this connection is receiving) has to `size`. Past the budget the
// connection holding the most unfinished bytes goes: this one (false), or
// another, whose bytes this one then waits for.
Task<bool> make_room(const std::shared_ptr<Impl>& server, const std::shared_ptr<Connection>& conn,
                     BufferedBytes& held, std::size_t size) {
  if (held.cover(size)) co_return true;
  for (;;) {
    // Subscribed before the look, so that bytes given back after it wake
    // the wait below.
    auto released = server->released.subscribe();
    if (held.cover(size)) co_return true;
    auto largest = server->largest_unfinished(conn.get(), size);
    const std::string limit = std::to_string(server->options.max_buffered_bytes);
    if (!largest) {
      tavrin_platform::log::warn(kWsServerTarget, "closed a connection: unfinished messages hold too many bytes",
                                 {{"limit", limit}, {"held", std::to_string(size)}});
      co_return false;
    }
    tavrin_platform::log::warn(kWsServerTarget, "closed another connection: unfinished messages hold too many bytes",
                               {{"limit", limit}, {"held", std::to_string(largest->unfinished.load())}});
    end_on_strand(largest);
    if (!co_await tavrin_platform::or_cancel(conn->stop, released.changed())) co_return false;
  }
}

// Reads frames until the peer closes, the socket fails or the connection
// is stopped.
Task<void> read_loop(std::shared_ptr<Impl> server, std::shared_ptr<Connection> conn,
                     const tavrin_platform::Sender<std::string>& queue) {
  for (;;) {
    beast::flat_buffer buffer;
    BufferedBytes held(*server, *conn);
    beast::error_code ec;
    do {
      co_await conn->ws.async_read_some(buffer, kReadChunk, ec_token(ec));
      if (ec) co_return;
      if (!co_await make_room(server, conn, held, buffer.size())) co_return;
    } while (!conn->ws.is_message_done());
    if (!conn->ws.got_text()) continue;  // binary frames mean nothing here
    const std::string text = beast::buffers_to_string(buffer.data());
    auto request = parse_request(text);
    if (!request) {
      co_await send_reply(conn, queue, bad_request_text(request.message()));
      continue;
    }
    while (conn->in_flight.load() >= server->options.max_in_flight) {
      if (!co_await tavrin_platform::or_cancel(conn->stop, conn->slot_freed.notified())) co_return;
    }
    if (server->backend->answers_at_once(request->method)) {
      // Nothing to wait for: answered here, on the connection's strand,
      // with no task to start and no thread to wake.
      std::string reply = co_await answer(*server->backend, std::move(*request));
      co_await send_reply(conn, queue, std::move(reply));
      continue;
    }
    conn->in_flight.fetch_add(1);
    if (!server->tasks.spawn(server->ex, run_request(conn, server->backend, queue, std::move(*request)),
                             "local request")) {
      co_return;  // the server is stopping
    }
  }
}

Task<void> run_connection(std::shared_ptr<Impl> server, beast::tcp_stream stream,
                          http::request<http::empty_body> upgrade) {
  auto conn = std::make_shared<Connection>(std::move(stream), server->options.max_queued_bytes);
  conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  conn->ws.read_message_max(server->options.max_message_bytes);
  // Each event goes out as one frame: fragments of the write buffer's size
  // would make a streamed reply's whole text (sent again at every
  // paragraph) a write, a completion and a thread's wake-up per 4 KB.
  conn->ws.auto_fragment(false);
  beast::error_code ec;
  co_await conn->ws.async_accept(upgrade, ec_token(ec));
  if (ec) co_return;
  if (!server->track(conn)) co_return;

  auto [queue, outgoing] = tavrin_platform::channel<std::string>(server->options.queue_slots);
  conn->queue = queue;
  // Only events emitted from now on reach this connection.
  auto events = server->backend->subscribe();
  const Executor strand = conn->ws.get_executor();
  auto writer = tavrin_platform::spawn(strand, write_loop(conn, std::move(outgoing)));
  auto pump = tavrin_platform::spawn(strand, event_loop(conn, server->backend, std::move(events), queue));

  co_await read_loop(server, conn, queue);

  conn->end();
  queue.reset();
  co_await writer.join();
  co_await pump.join();
  co_await direct_write_ended(*conn);
  server->backend->set_watched_chat(std::nullopt);
  // What the connection held is freed now: the replies and events still
  // queued, and the events the broadcast kept for it while it lagged (a
  // window that stopped reading held a hundred MB that way). Without this
  // the heap keeps those pages until some later burst settles.
  tavrin_platform::memory::settle_now();
}

Task<void> handle_socket(OpenSocket slot, std::shared_ptr<Impl> server, tcp::socket socket) {
  beast::error_code ec;
  // Replies and events are small frames: without this a burst of them
  // waits on the peer's delayed acknowledgement.
  socket.set_option(tcp::no_delay(true), ec);
  beast::tcp_stream stream(std::move(socket));
  // stop(), or a newer socket that needs this one's place, closes the
  // socket on its strand; the pointer is cleared on the same strand before
  // the stream goes, so a late close finds nothing.
  auto open = std::make_shared<beast::tcp_stream*>(&stream);
  struct Forget {
    std::shared_ptr<beast::tcp_stream*> p;
    ~Forget() { *p = nullptr; }
  } forget{open};
  const auto on_drop = slot.slot().drop.on_cancel([open, ex = stream.get_executor()] {
    asio::post(ex, [open] {
      beast::error_code ignored;
      if (*open) (*open)->socket().close(ignored);
    });
  });
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::empty_body> parser;
    parser.header_limit(kHeaderLimit);
    stream.expires_after(kRequestTimeout);
    co_await http::async_read(stream, buffer, parser, ec_token(ec));
    if (ec) co_return;
    http::request<http::empty_body> req = parser.release();
    std::string_view target(req.target().data(), req.target().size());
    const std::string_view path = target.substr(0, target.find('?'));

    http::response<http::string_body> res;
    if (req.count(http::field::host) > 1 || req.count(http::field::origin) > 1) {
      // Which of two names the request meant is anyone's guess; a proxy
      // and this server might each read a different one.
      const bool hosts = req.count(http::field::host) > 1;
      tavrin_platform::log::warn(kWsServerTarget, "refused a request",
                                 {{"reason", hosts ? "more than one Host" : "more than one Origin"}});
      res = plain_response(req, http::status::bad_request, "");
    } else if (path == "/") {
      res = req.method() == http::verb::get ? plain_response(req, http::status::ok, "tavrin")
                                            : plain_response(req, http::status::method_not_allowed, "");
    } else if (path == "/ws") {
      if (req.method() != http::verb::get) {
        res = plain_response(req, http::status::method_not_allowed, "");
      } else if (!websocket::is_upgrade(req)) {
        res = plain_response(req, http::status::upgrade_required, "");
      } else {
        const auto host = req.find(http::field::host);
        const auto origin = req.find(http::field::origin);
        const bool host_ok =
            host != req.end() && host_allowed(std::string_view(host->value().data(), host->value().size()),
                                              server->port);
        const bool origin_ok =
            origin == req.end() ||
            origin_allowed(std::string_view(origin->value().data(), origin->value().size()),
                           server->options.allowed_origins);
        if (host_ok && origin_ok) {
          // Dropped meanwhile to make room: its place is taken.
          if (!slot.upgrading()) co_return;
          stream.expires_never();
          co_await run_connection(server, std::move(stream), std::move(req));
          co_return;
        }
        tavrin_platform::log::warn(kWsServerTarget, "refused a WebSocket upgrade",
                                   {{"reason", host_ok ? "origin" : "host"}});
        res = plain_response(req, http::status::forbidden, "");
      }
    } else {
      res = plain_response(req, http::status::not_found, "");
    }
    const bool keep = res.keep_alive();
    co_await http::async_write(stream, res, ec_token(ec));
    if (ec || !keep) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      co_return;
    }
  }
}

// Whether the peer of a socket just accepted may talk to us at all.
bool peer_allowed(const Impl& server, const tcp::socket& socket) {
  beast::error_code ec;
  const auto ours = socket.local_endpoint(ec);
  if (ec) return false;
  const auto peer = socket.remote_endpoint(ec);
  if (ec) return false;
  return server.options.peer_check(end_of(ours), end_of(peer));
}

// A slot under the socket cap for a socket just accepted: a free one, or
// that of the oldest socket that never upgraded, which is closed; none
// when every open socket is a WebSocket.
std::shared_ptr<SocketSlot> take_slot(const std::shared_ptr<Impl>& server) {
  auto slot = std::make_shared<SocketSlot>();
  slot->drop = server->stopping.child();
  std::shared_ptr<SocketSlot> dropped;
  {
    std::lock_guard g(server->mu);
    if (server->sockets >= server->options.max_connections) {
      if (server->not_upgraded.empty()) return nullptr;
      dropped = std::move(server->not_upgraded.front());
      server->not_upgraded.pop_front();
      dropped->dropped = true;
      --server->sockets;
    }
    ++server->sockets;
    server->not_upgraded.push_back(slot);
  }
  if (dropped) {
    dropped->drop.cancel();
    note(server, server->made_room);
  }
  return slot;
}

Task<void> accept_loop(std::shared_ptr<Impl> server) {
  for (;;) {
    beast::error_code ec;
    tcp::socket socket = co_await server->acceptor.async_accept(asio::make_strand(server->ex), ec_token(ec));
    if (ec) {
      if (!server->acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors and the like: give the system a moment.
      tavrin_platform::log::warn(kWsServerTarget, "accepting a connection", {{"error", ec.message()}});
      co_await tavrin_platform::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // Another user's peer is refused here, before it holds any place.
    if (!peer_allowed(*server, socket)) {
      socket.close(ec);
      note(server, server->refused_peer);
      continue;
    }
    auto slot = take_slot(server);
    if (!slot) {
      // Every place is an open WebSocket of this user: the newest waits
      // for one of them to close.
      socket.close(ec);
      note(server, server->refused_full);
      continue;
    }
    auto ex = socket.get_executor();
    server->tasks.spawn(ex, handle_socket(OpenSocket(server, std::move(slot)), server, std::move(socket)),
                        "local connection");
  }
}

}  // namespace

bool same_user_peer(const SocketEnd& ours, const SocketEnd& peer) {
#ifdef __linux__
  const auto owner = peer_owner(ours, peer);
  return owner && *owner == static_cast<std::uint32_t>(::geteuid());
#else
  (void)ours;
  (void)peer;
  return true;
#endif
}

Result<std::shared_ptr<Server>> Server::bind(Executor ex, std::shared_ptr<Backend> backend, ServerOptions options) {
  auto impl = std::make_shared<Impl>(ex, std::move(backend), std::move(options));
  const tcp::endpoint endpoint(asio::ip::address_v4(kLoopback), impl->options.port);
  beast::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) {
    return tavrin_platform::make_error("cannot bind 127.0.0.1:" + std::to_string(impl->options.port) + ": " +
                                       ec.message() + ". Is another tavrin serve running?");
  }
  return std::make_shared<Server>(std::move(impl));
}

Server::Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() { stop(); }

std::uint16_t Server::port() const { return impl_->port; }

Task<void> Server::run() {
  co_await asio::co_spawn(impl_->accept_strand, accept_loop(impl_), asio::use_awaitable);
  // The accept loop ends only through stop(); what it started ends next.
  co_await impl_->tasks.join();
}

Task<bool> Server::end_tasks(tavrin_platform::Clock::duration bound) {
  stop();
  co_return co_await impl_->tasks.stop(bound);
}

void Server::stop() {
  std::vector<std::weak_ptr<Connection>> live;
  {
    std::lock_guard g(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    live.swap(impl_->live);
  }
  impl_->stopping.cancel();
  asio::post(impl_->accept_strand, [impl = impl_] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  for (auto& weak : live) {
    auto conn = weak.lock();
    if (!conn) continue;
    asio::post(conn->ws.get_executor(), [conn] {
      conn->end();
    });
  }
}

std::string ready_line(std::uint16_t port) {
  return "{\"event\":\"ready\",\"port\":" + std::to_string(port) + "}\n";
}

std::vector<std::string> allowed_origins_from_env() {
  std::vector<std::string> out;
  const char* value = std::getenv("TAVRIN_ALLOWED_ORIGINS");
  if (!value || !tavrin_platform::unicode::is_valid_utf8(value)) return out;
  std::string_view list = value;
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = tavrin_platform::unicode::trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!entry.empty()) out.emplace_back(entry);
  }
  return out;
}

Task<Result<void>> serve(std::shared_ptr<Backend> backend, std::uint16_t port, bool ready,
                         std::function<void(std::shared_ptr<Server>)> on_listening) {
  auto ex = co_await asio::this_coro::executor;
  ServerOptions options;
  options.port = port;
  options.allowed_origins = allowed_origins_from_env();
  auto server = Server::bind(ex, std::move(backend), std::move(options));
  if (!server) co_return server.error();
  tavrin_platform::log::info(kWsServerTarget, "tavrin serve", {{"addr", "127.0.0.1:" + std::to_string(port)}});
  if (ready) {
    const std::string line = ready_line((*server)->port());
    if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0) {
      co_return tavrin_platform::make_error("writing the readiness line: " + std::string(std::strerror(errno)));
    }
  }
  if (on_listening) on_listening(*server);
  co_await (*server)->run();
  co_return tavrin_platform::make_error("the local server stopped");
}

}  // namespace tavrin::ws
