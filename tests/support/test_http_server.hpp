// A scripted HTTP/1.1 server on 127.0.0.1 for tests of anything that talks
// HTTP (the HTTP client, provider clients, sign-in issuers, a fake relay).
//
//   tavrin_test::TestHttpServer server;                 // listening at once
//   server.on("/v1/health", ScriptedResponse::text(200, "ok"));
//   server.enqueue(ScriptedResponse::sse({"data: a\n\n", "data: b\n\n"}, 50ms));
//   ... point the code under test at server.url("/v1/health") ...
//   EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer x");
//
// Choosing a response for a request: a route for the request's path (the
// target without its query) wins; otherwise the next queued response is
// taken; otherwise the answer is 404 with the body "no scripted response".
//
// A response is written as scripted, byte for byte: the status line, the
// headers, then each body chunk as its own write after its delay (the
// socket has TCP_NODELAY), so tests control exactly how a body is split
// and paced. The framing is Content-Length (of the whole scripted body)
// unless `chunked` is set. Stalls and cuts are part of the script.
//
// The server runs on its own thread, so it can be used from any test
// runtime; every method is safe to call from any thread. It stops (closing
// every connection) when destroyed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin_test {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent on the request line: path and query
  std::string path;    // the target without its query
  HttpHeaders headers;  // in the order received, names as sent
  std::string body;
  // When it had been read in full (for lower bounds on the pauses between
  // requests: a steady clock never runs short).
  std::chrono::steady_clock::time_point arrived;

  // First value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

// A latch a script waits on: the test opens it (from any thread, once it
// has seen what it was waiting for) and the held part of the response goes
// out. Copies share one state. Used to order the two ends by events rather
// than by delays that a busy machine stretches.
class Gate {
 public:
  void open() const { open_->store(true, std::memory_order_release); }
  bool is_open() const { return open_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> open_ = std::make_shared<std::atomic<bool>>(false);
};

struct ScriptedResponse {
  struct Chunk {
    std::string data;
    std::chrono::milliseconds delay{0};  // waited before this chunk is written
    std::optional<Gate> gate;            // when set, also waited for (after the delay)
  };

  int status = 200;
  std::string reason;  // empty: the standard reason phrase
  HttpHeaders headers;
  std::vector<Chunk> chunks;
  // Transfer-Encoding: chunked (each scripted chunk one HTTP chunk)
  // instead of a Content-Length.
  bool chunked = false;
  // Waited before anything is written.
  std::chrono::milliseconds head_delay{0};
  // When set, the head (and all after it) waits until it is open.
  std::optional<Gate> head_gate;
  // Read the request, then write nothing at all and keep the connection
  // open until the client goes away or the server stops.
  bool stall_before_head = false;
  // After the scripted chunks, write nothing more and keep the connection
  // open (the body never ends for the client).
  bool stall_after_body = false;
  // After the scripted chunks, close the connection. With a Content-Length
  // of `declared_length` (or of the body plus one byte when unset), or with
  // a chunked body left unterminated, the client sees the body cut short.
  bool cut_after_body = false;
  std::optional<std::size_t> declared_length;

  // A whole body in one write.
  static ScriptedResponse text(int status, std::string body, std::string content_type = "text/plain");
  static ScriptedResponse json(int status, std::string body);
  // Server-sent events: "text/event-stream", chunked, each element of
  // `events` one chunk (written as given, so include the "data: ...\n\n"),
  // `gap` waited before each.
  static ScriptedResponse sse(std::vector<std::string> events, std::chrono::milliseconds gap = {});
  // A redirect to `location`.
  static ScriptedResponse redirect(int status, std::string location);

  ScriptedResponse& header(std::string name, std::string value);
  ScriptedResponse& chunk(std::string data, std::chrono::milliseconds delay = {});
  // A chunk written only once `gate` is open.
  ScriptedResponse& chunk(std::string data, Gate gate);
  // Re-splits the whole scripted body into chunks of random sizes from
  // `min_size` to `max_size` bytes (deterministic for a seed), each after
  // `delay`; used to prove a parser copes with any split.
  ScriptedResponse& split_randomly(std::uint32_t seed, std::size_t min_size = 1, std::size_t max_size = 7,
                                   std::chrono::milliseconds delay = {});
  std::string body() const;
};

class TestHttpServer {
 public:
  using Handler = std::function<ScriptedResponse(const RecordedRequest&)>;

  // Listens on an ephemeral port of 127.0.0.1 at once.
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:{port}" and that followed by `path`.
  std::string base_url() const;
  std::string url(std::string_view path) const;

  // Answers every request for `path` (exact, query ignored) with `response`
  // or with what `handler` makes of the request. A later route for the
  // same path replaces the earlier one. Handlers run on the server's thread.
  void on(std::string path, ScriptedResponse response);
  void on(std::string path, Handler handler);
  // Answers the next request that no route takes.
  void enqueue(ScriptedResponse response);

  // Every request so far, in the order they arrived (recorded as soon as a
  // request has been read, before it is answered).
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Blocks the calling thread until `n` requests have arrived; false when
  // `timeout` passes first. Do not call it from a runtime thread the code
  // under test needs.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Blocks the calling thread until `n` responses have had their head and
  // every scripted chunk written (a stalled or cut one counts once its last
  // scripted chunk is out); false when `timeout` passes first. The same
  // caution as for wait_for_requests applies.
  bool wait_for_responses_written(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // Body bytes written to clients so far (after framing is removed), for
  // tests that check how far a server got ahead of a slow reader.
  std::size_t body_bytes_written() const;
  // Connections accepted so far, and how many of them are still open.
  std::size_t connections_accepted() const;
  std::size_t connections_open() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrin_test
