/*
 * Runs a scripted HTTP/1.1 server as coroutines on one io_context driven by one background thread,
 * while tests steer it from their own threads. accept_loop spawns one serve per connection; serve
 * reads a request, respond records it and picks a script, and answer writes that script out piece
 * by piece with its delays and gates. Routes, queue, recorded requests and the count of written
 * responses are shared under one mutex, with one condition variable to wake the waiting tests.
 * Shutdown depends on its order: set the stopping flag, close everything on the server thread,
 * then join.
 */
#include "support/test_http_server.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace tavrin_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes an awaited operation return its error code as the first tuple element instead of throwing,
// so a client that disconnects ends its coroutine through a plain co_return.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only, independent of locale, which is enough for header names and the
// "100-continue" token.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Returns a copy of the first match, so repeated headers after it are not seen; an absent header
// gives nullopt, while a present but empty one gives an empty string.
std::optional<std::string> find(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const { return find(headers, name); }

// ---------------------------------------------------------------- ScriptedResponse

ScriptedResponse ScriptedResponse::text(int status, std::string body, std::string content_type) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", std::move(content_type));
  // An empty body adds no chunk, so the answer is just a head with Content-Length: 0.
  if (!body.empty()) r.chunks.push_back({std::move(body), {}, std::nullopt});
  return r;
}

ScriptedResponse ScriptedResponse::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

ScriptedResponse ScriptedResponse::sse(std::vector<std::string> events, std::chrono::milliseconds gap) {
  ScriptedResponse r;
  r.headers.emplace_back("Content-Type", "text/event-stream");
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.chunked = true;
  // The gap also precedes the first event: three events with a 50 ms gap take at least 150 ms. The
  // status stays at its default of 200.
  for (auto& e : events) r.chunks.push_back({std::move(e), gap, std::nullopt});
  return r;
}

ScriptedResponse ScriptedResponse::redirect(int status, std::string location) {
  ScriptedResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

ScriptedResponse& ScriptedResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

ScriptedResponse& ScriptedResponse::chunk(std::string data, std::chrono::milliseconds delay) {
  chunks.push_back({std::move(data), delay, std::nullopt});
  return *this;
}

ScriptedResponse& ScriptedResponse::chunk(std::string data, Gate gate) {
  chunks.push_back({std::move(data), {}, std::move(gate)});
  return *this;
}

// Flattens the chunks into one string and cuts it anew, so delays and gates set on earlier chunks
// are dropped. An empty body ends with no chunks.
ScriptedResponse& ScriptedResponse::split_randomly(std::uint32_t seed, std::size_t min_size, std::size_t max_size,
                                                   std::chrono::milliseconds delay) {
  // A minimum of zero could draw empty pieces that never advance the loop, and the distribution
  // needs min <= max. Arguments of 0 and 0 therefore become 1 and 1, giving single-byte chunks.
  if (min_size == 0) min_size = 1;
  if (max_size < min_size) max_size = min_size;
  // The text must be collected before chunks is cleared below, because body() reads it from those
  // chunks.
  std::string all = body();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<std::size_t> size(min_size, max_size);
  chunks.clear();
  for (std::size_t at = 0; at < all.size();) {
    // The last piece is trimmed to what is left and may be smaller than min_size: with 3 bytes
    // remaining and a draw of 7, n is 3.
    auto n = std::min(size(rng), all.size() - at);
    chunks.push_back({all.substr(at, n), delay, std::nullopt});
    at += n;
  }
  return *this;
}

std::string ScriptedResponse::body() const {
  std::string out;
  for (const auto& c : chunks) out += c.data;
  return out;
}

// ---------------------------------------------------------------- server

namespace {
// State of one connection. The serve coroutine owns it through a shared_ptr, so it lives until
// that coroutine ends, and the server's list holds only weak references to it.
struct Session {
  explicit Session(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;  // every scripted delay of this connection
};
}  // namespace

struct TestHttpServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread thread;
  // Set before close_all is posted, so a coroutine woken by a cancelled timer already sees it and
  // gives up.
  std::atomic<bool> stopping{false};

  // Guards the routes, queue, recorded requests, responses_written and loop_done.
  mutable std::mutex mu;
  // Shared by waits on different conditions (requests, written responses, end of the loop), so it
  // is signalled with notify_all and each waiter checks its own predicate.
  mutable std::condition_variable changed;
  std::map<std::string, Handler> routes;
  std::deque<ScriptedResponse> queue;
  std::vector<RecordedRequest> recorded;
  std::size_t responses_written = 0;
  bool loop_done = false;

  // Used on the server thread only.
  std::vector<std::weak_ptr<Session>> sessions;

  std::atomic<std::size_t> body_bytes{0};
  std::atomic<std::size_t> accepted{0};
  std::atomic<std::size_t> open{0};

  // Records the request before choosing, so a waiting test sees it even while its handler is still
  // running. A matching route leaves the queue untouched.
  ScriptedResponse respond(const RecordedRequest& req) {
    Handler handler;
    std::optional<ScriptedResponse> queued;
    {
      std::lock_guard g(mu);
      recorded.push_back(req);
      if (auto it = routes.find(req.path); it != routes.end()) {
        // The handler is copied out so it can run without the mutex; it may then call back into
        // the server, for example requests() or on(), without deadlocking.
        handler = it->second;
      } else if (!queue.empty()) {
        queued = std::move(queue.front());
        queue.pop_front();
      }
    }
    changed.notify_all();
    if (handler) {
      try {
        return handler(req);
      } catch (const std::exception& e) {
        // A failing handler becomes a 500 carrying the message, so the test sees the cause in the
        // response and the connection carries on.
        return ScriptedResponse::text(500, std::string("test handler failed: ") + e.what());
      }
    }
    if (queued) return std::move(*queued);
    return ScriptedResponse::text(404, "no scripted response");
  }

  // Waits for d and tells whether to carry on: false means the server is stopping. The wait's own
  // error is ignored because a cancelled timer and an expired one are both judged by the stopping
  // flag. A zero or negative delay returns without suspending.
  asio::awaitable<bool> pause(Session& s, std::chrono::milliseconds d) {
    if (d.count() <= 0) co_return !stopping;
    s.timer.expires_after(d);
    co_await s.timer.async_wait(kTuple);
    co_return !stopping;
  }

  // A gate is opened from the test's threads, which cannot reach a
  // connection's timer, so a held part looks at its gate every few
  // milliseconds.
  static constexpr std::chrono::milliseconds kGatePoll{5};
  static bool held(const std::optional<Gate>& gate) { return gate && !gate->is_open(); }

  // Holds the connection open, discarding input, until the client closes
  // it or the server stops.
  asio::awaitable<void> hold(Session& s) {
    char sink[1024];
    for (;;) {
      // Reading is what reveals the client's close, as an error such as end of file; close_all
      // ends the same read by closing the socket.
      auto [ec, n] = co_await s.socket.async_read_some(asio::buffer(sink), kTuple);
      if (ec) co_return;
    }
  }

  // Writes all of the bytes or returns false. The string is taken by reference, so the caller must
  // keep it alive until the co_await finishes.
  asio::awaitable<bool> write(Session& s, const std::string& bytes) {
    auto [ec, n] = co_await asio::async_write(s.socket, asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  // Writes one scripted response; true when the connection may carry
  // another request.
  asio::awaitable<bool> answer(Session& s, const ScriptedResponse& r, bool keep_alive) {
    if (!co_await pause(s, r.head_delay)) co_return false;
    while (held(r.head_gate))
      if (!co_await pause(s, kGatePoll)) co_return false;
    if (r.stall_before_head) {
      co_await hold(s);
      co_return false;
    }
    std::string reason = r.reason;
    if (reason.empty()) reason = std::string(bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(r.status))));
    std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, reason);
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    // A script that supplies its own framing header gets neither a generated one nor the
    // terminating chunk.
    bool framed_by_script = find(r.headers, "content-length") || find(r.headers, "transfer-encoding");
    if (!framed_by_script) {
      if (r.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else {
        // Without a declared length, a cut response promises one byte more than it sends: a 5-byte
        // body is announced as 6, so the client can tell that the close came early.
        auto length = r.declared_length.value_or(r.body().size() + (r.cut_after_body ? 1 : 0));
        head += fmt::format("Content-Length: {}\r\n", length);
      }
    }
    // A stalled or cut response can never be followed by another on the same connection, whatever
    // the client asked for.
    bool keep = keep_alive && !r.stall_after_body && !r.cut_after_body;
    if (!keep) head += "Connection: close\r\n";
    head += "\r\n";
    if (!co_await write(s, head)) co_return false;

    for (const auto& c : r.chunks) {
      if (!co_await pause(s, c.delay)) co_return false;
      while (held(c.gate))
        if (!co_await pause(s, kGatePoll)) co_return false;
      if (c.data.empty()) continue;  // an empty HTTP chunk would end the body
      // An HTTP chunk starts with its size in hexadecimal: 26 bytes of data go out as "1a", CRLF,
      // the data and CRLF.
      std::string bytes = r.chunked ? fmt::format("{:x}\r\n{}\r\n", c.data.size(), c.data) : c.data;
      if (!co_await write(s, bytes)) co_return false;
      // Counts the data alone, without chunk framing, and only once the whole write has succeeded.
      body_bytes += c.data.size();
    }
    bool ends = !r.stall_after_body && !r.cut_after_body;
    // The zero-size chunk ends a chunked body. It is left out when stalling or cutting, which
    // keeps the body unfinished for the client.
    if (ends && r.chunked && !framed_by_script && !co_await write(s, "0\r\n\r\n")) co_return false;
    {
      // Counted before a stall begins, since hold may last until shutdown. Responses abandoned by
      // a failed write or by stopping never get here.
      std::lock_guard g(mu);
      ++responses_written;
    }
    changed.notify_all();
    if (r.stall_after_body) {
      co_await hold(s);
      co_return false;
    }
    if (r.cut_after_body) co_return false;
    co_return keep;
  }

  asio::awaitable<void> serve(std::shared_ptr<Session> s) {
    ++open;
    // Lowers the open count on each way out of the coroutine, including the early co_returns.
    struct Closed {
      std::atomic<std::size_t>& n;
      ~Closed() { --n; }
    } closed{open};
    boost::system::error_code ignored;
    s->socket.set_option(tcp::no_delay(true), ignored);
    // Lives outside the loop because a read may take in bytes of the next request, which must be
    // kept for it. The parser handles a single message and so is made anew each time.
    beast::flat_buffer buffer;
    while (!stopping) {
      bhttp::request_parser<bhttp::string_body> parser;
      // A request whose header exceeds 1 MiB or whose body exceeds 256 MiB fails to parse; the
      // connection then closes and nothing is recorded.
      parser.header_limit(1024 * 1024);
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await bhttp::async_read_header(s->socket, buffer, parser, kTuple);
      if (ec) co_return;
      auto expect = parser.get()[bhttp::field::expect];
      // The body is read only after this interim answer, because a client that sent the Expect
      // header may hold its body back until it arrives.
      if (iequals(expect, "100-continue") && !co_await write(*s, "HTTP/1.1 100 Continue\r\n\r\n")) co_return;
      if (!parser.is_done()) {
        auto [ec2, n2] = co_await bhttp::async_read(s->socket, buffer, parser, kTuple);
        if (ec2) co_return;
      }
      const auto& msg = parser.get();
      RecordedRequest rec;
      rec.method = std::string(msg.method_string());
      rec.target = std::string(msg.target());
      // Without a '?', find returns npos and substr keeps the whole target; "/a?x=1" gives "/a".
      rec.path = rec.target.substr(0, rec.target.find('?'));
      for (const auto& f : msg) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = msg.body();
      rec.arrived = std::chrono::steady_clock::now();
      bool keep_alive = msg.keep_alive();
      ScriptedResponse response = respond(rec);
      if (!co_await answer(*s, response, keep_alive)) break;
    }
    s->socket.shutdown(tcp::socket::shutdown_both, ignored);
    s->socket.close(ignored);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        if (stopping || !acceptor.is_open()) co_return;
        // A failed accept with the acceptor still open does not end the server; the loop tries
        // again.
        continue;
      }
      ++accepted;
      auto s = std::make_shared<Session>(std::move(socket));
      // Entries of finished connections are removed on each accept, so the list does not grow with
      // the total number of connections.
      std::erase_if(sessions, [](const auto& w) { return w.expired(); });
      sessions.push_back(s);
      asio::co_spawn(io, serve(std::move(s)), asio::detached);
    }
  }

  // On the server thread: ends every wait so the coroutines finish and
  // io.run() returns.
  void close_all() {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    for (auto& w : sessions) {
      if (auto s = w.lock()) {
        s->timer.cancel();
        s->socket.close(ignored);
      }
    }
  }
};

TestHttpServer::TestHttpServer() : impl_(std::make_shared<Impl>()) {
  auto& im = *impl_;
  // Port 0 lets the system choose a free one, which is read back after bind. Clients can connect
  // once listen has returned, even before the thread below accepts them.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  im.acceptor.open(ep.protocol());
  im.acceptor.set_option(tcp::acceptor::reuse_address(true));
  im.acceptor.bind(ep);
  im.acceptor.listen();
  im.port = im.acceptor.local_endpoint().port();
  // Spawned before the thread starts, because run() returns at once when the context has no work.
  asio::co_spawn(im.io, im.accept_loop(), asio::detached);
  im.thread = std::thread([&im] {
    im.io.run();
    {
      // Taking the mutex for this change keeps the destructor from missing the notification
      // between checking loop_done and going to sleep.
      std::lock_guard g(im.mu);
      im.loop_done = true;
    }
    im.changed.notify_all();
  });
}

TestHttpServer::~TestHttpServer() {
  auto& im = *impl_;
  im.stopping = true;
  asio::post(im.io, [&im] { im.close_all(); });
  {
    // Normally every coroutine ends at once; never hang a test run on one
    // that does not.
    std::unique_lock lk(im.mu);
    // Stopping the context makes run() return even with coroutines pending, so the join below can
    // finish. The join must come before Impl goes, as the thread uses it by reference.
    if (!im.changed.wait_for(lk, std::chrono::seconds(5), [&] { return im.loop_done; })) im.io.stop();
  }
  im.thread.join();
}

std::uint16_t TestHttpServer::port() const { return impl_->port; }

std::string TestHttpServer::base_url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::string TestHttpServer::url(std::string_view path) const { return base_url() + std::string(path); }

void TestHttpServer::on(std::string path, ScriptedResponse response) {
  // Wraps the script in a handler that returns a fresh copy per request, so the route never runs
  // out. Copies of a Gate share state: once opened, it is open for later requests too.
  on(std::move(path), Handler([response = std::move(response)](const RecordedRequest&) { return response; }));
}

void TestHttpServer::on(std::string path, Handler handler) {
  std::lock_guard g(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

void TestHttpServer::enqueue(ScriptedResponse response) {
  std::lock_guard g(impl_->mu);
  impl_->queue.push_back(std::move(response));
}

std::vector<RecordedRequest> TestHttpServer::requests() const {
  std::lock_guard g(impl_->mu);
  return impl_->recorded;
}

std::size_t TestHttpServer::request_count() const {
  std::lock_guard g(impl_->mu);
  return impl_->recorded.size();
}

// n is a total since the server started, not since this call: with two requests already recorded,
// waiting for 3 needs one more, and waiting for 2 returns at once.
bool TestHttpServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->recorded.size() >= n; });
}

bool TestHttpServer::wait_for_responses_written(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->changed.wait_for(lk, timeout, [&] { return impl_->responses_written >= n; });
}

std::size_t TestHttpServer::body_bytes_written() const { return impl_->body_bytes; }
std::size_t TestHttpServer::connections_accepted() const { return impl_->accepted; }
std::size_t TestHttpServer::connections_open() const { return impl_->open; }

}  // namespace tavrin_test
