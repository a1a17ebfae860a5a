#include "platform/http_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/curl_library.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "support/async.hpp"
#include "support/test_http_server.hpp"

using namespace tavrin_platform;
using namespace tavrin_platform::http;
using namespace std::chrono_literals;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

namespace {

Client& client() {
  static Client c;
  return c;
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

// Runs `task` and returns the kind of the HttpError it throws (fails the
// test when it throws none).
template <class T>
ErrorKind error_kind(Task<T> task, std::string* message = nullptr) {
  auto discard = [](Task<T> t) -> Task<void> { co_await std::move(t); };
  try {
    tavrin_test::run(discard(std::move(task)));
  } catch (const HttpError& e) {
    if (message) *message = e.what();
    return e.kind();
  }
  ADD_FAILURE() << "no HttpError was thrown";
  return ErrorKind::InvalidRequest;
}

Task<std::string> fetch(Client& c, Request r, std::size_t limit = 1 << 20, CancellationToken token = {}) {
  auto response = co_await c.send(std::move(r), token);
  co_return co_await response.read_all(limit);
}

// A socket bound to a loopback port nobody listens on: connecting to it is
// refused at once.
struct ClosedPort {
  int fd = -1;
  std::uint16_t port = 0;
  ClosedPort() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~ClosedPort() { ::close(fd); }
};

// A listener that never accepts nor answers: TCP connects (the kernel
// completes the handshake), but a TLS handshake never gets a reply, so an
// https connection to it hangs in its connect phase.
struct Unresponsive {
  int fd = -1;
  std::uint16_t port = 0;
  Unresponsive() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Unresponsive() { ::close(fd); }
};

// Polls `cond`; the limit is only there so a condition that never holds
// fails the test instead of hanging it, so it is as long as a run's.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 60s) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

}  // namespace

TEST(HttpClient, StreamedBodyArrivesChunkByChunkBeforeItEnds) {
  TestHttpServer server;
  std::vector<std::string> events = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  // Each event after the first is held until the reader has the one before:
  // a client that waited for more of the body (or its end) before handing
  // over what it has would wait forever.
  std::vector<tavrin_test::Gate> had(events.size());
  ScriptedResponse stream = ScriptedResponse::sse({events[0]});
  for (std::size_t i = 1; i < events.size(); ++i) stream.chunk(events[i], had[i - 1]);
  server.on("/stream", stream);

  auto arrivals = tavrin_test::run([](std::string url, std::vector<tavrin_test::Gate> had) -> Task<std::vector<std::string>> {
    auto response = co_await client().send(get(url));
    std::vector<std::string> out;
    while (auto chunk = co_await response.next_chunk()) {
      out.push_back(*chunk);
      had.at(out.size() - 1).open();
    }
    co_return out;
  }(server.url("/stream"), had));
  EXPECT_EQ(arrivals, events);
}

TEST(HttpClient, StatusAndHeadersArriveBeforeTheBody) {
  TestHttpServer server;
  // The body is held until the head has been handed over: a send that
  // waited for the body would never return.
  tavrin_test::Gate have_head;
  server.on("/slow-body", ScriptedResponse()
                              .header("X-Answer", "forty two")
                              .header("Set-Thing", "a")
                              .header("Set-Thing", "b")
                              .chunk("late", have_head));
  tavrin_test::run([](std::string url, tavrin_test::Gate have_head) -> Task<void> {
    auto response = co_await client().send(get(url));
    have_head.open();
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.header("x-answer"), "forty two");
    EXPECT_EQ(response.header("X-ANSWER"), "forty two");
    EXPECT_EQ(response.header("missing"), std::nullopt);
    int things = 0;
    for (const auto& [k, v] : response.headers()) things += k == "Set-Thing";
    EXPECT_EQ(things, 2);
    EXPECT_EQ(co_await response.read_all(100), "late");
  }(server.url("/slow-body"), have_head));
}

TEST(HttpClient, CancellingEndsTheTransferPromptly) {
  TestHttpServer server;
  ScriptedResponse stalled = ScriptedResponse::sse({"data: first\n\n"});
  stalled.stall_after_body = true;
  server.on("/mid-body", stalled);
  ScriptedResponse silent;
  silent.stall_before_head = true;
  server.on("/silent", silent);

  // Mid-stream: the reader waiting for the next chunk resumes. The body
  // never goes on, so only the cancel can end that wait.
  CancellationToken token;
  tavrin_test::run([](std::string url, CancellationToken token) -> Task<void> {
    auto response = co_await client().send(get(url), token);
    EXPECT_EQ(co_await response.next_chunk(), "data: first\n\n");
    // Nothing shows when the reader below has started to wait, so the
    // cancel comes a little later; should it come first, the read fails the
    // same way at once, so the pause only picks the usual case and cannot
    // make the test fail.
    TaskGroup tasks("http client test");
    tasks.spawn(co_await boost::asio::this_coro::executor, [](CancellationToken t) -> Task<void> {
      co_await sleep_for(100ms);
      t.cancel();
    }(token), "canceller");
    try {
      co_await response.next_chunk();
      ADD_FAILURE() << "the stalled body ended";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Cancelled);
      EXPECT_STREQ(e.what(), "Request aborted");
    }
    co_await tasks.join();
  }(server.url("/mid-body"), token));
  // The connection is really closed, not left to linger.
  EXPECT_TRUE(eventually([&] { return server.connections_open() == 0; }));

  // Before the head: the send itself gives up. The cancel comes once the
  // server holds the request, so the send is surely waiting on a head that
  // never comes.
  CancellationToken early;
  std::thread canceller([early, &server] {
    server.wait_for_requests(2, 60s);
    early.cancel();
  });
  EXPECT_EQ(error_kind(client().send(get(server.url("/silent")), early)), ErrorKind::Cancelled);
  canceller.join();

  // An already cancelled token sends nothing.
  auto before = server.request_count();
  EXPECT_EQ(error_kind(client().send(get(server.url("/silent")), early)), ErrorKind::Cancelled);
  EXPECT_EQ(server.request_count(), before);
}

TEST(HttpClient, DroppingAResponseClosesItsConnection) {
  TestHttpServer server;
  ScriptedResponse endless = ScriptedResponse::sse({"data: x\n\n"});
  endless.stall_after_body = true;
  server.on("/endless", endless);
  tavrin_test::run([](std::string url) -> Task<void> {
    auto response = co_await client().send(get(url));
    EXPECT_TRUE(co_await response.next_chunk());
  }(server.url("/endless")));
  EXPECT_TRUE(eventually([&] { return server.connections_open() == 0; }));
}

TEST(HttpClient, ConnectTimeoutFires) {
  Unresponsive hole;
  Request r = get(fmt::format("https://127.0.0.1:{}/", hole.port));
  r.connect_timeout = 300ms;
  std::string message;
  // The listener never answers, so only the connect limit can end this.
  auto start = Clock::now();
  EXPECT_EQ(error_kind(client().send(r), &message), ErrorKind::Timeout);
  EXPECT_GE(Clock::now() - start, 250ms);
  EXPECT_EQ(message, fmt::format("Connecting to 127.0.0.1:{} timed out after 300 ms.", hole.port));
}

TEST(HttpClient, WholeExchangeTimeoutFiresBeforeAndDuringTheBody) {
  TestHttpServer server;
  ScriptedResponse silent;
  silent.stall_before_head = true;
  server.on("/silent", silent);
  ScriptedResponse endless = ScriptedResponse::sse({"data: x\n\n"});
  endless.stall_after_body = true;
  server.on("/endless", endless);

  // Neither server ever ends its answer: only the limit can end a request.
  Request r = get(server.url("/silent"));
  r.timeout = 300ms;
  std::string message;
  EXPECT_EQ(error_kind(client().send(r), &message), ErrorKind::Timeout);
  EXPECT_NE(message.find("timed out after 300 ms"), std::string::npos) << message;

  // The limit covers the body too: a stream that never ends is cut off.
  r.url = server.url("/endless");
  auto start = Clock::now();
  EXPECT_EQ(error_kind(fetch(client(), r)), ErrorKind::Timeout);
  EXPECT_GE(Clock::now() - start, 250ms);

  // A client-wide default applies to requests that set none.
  ClientOptions opts;
  opts.timeout = 200ms;
  Client limited(opts);
  EXPECT_EQ(error_kind(fetch(limited, get(server.url("/endless")))), ErrorKind::Timeout);
}

TEST(HttpClient, TransportFailuresAreClassified) {
  ClosedPort closed;
  std::string message;
  EXPECT_EQ(error_kind(client().send(get(fmt::format("http://127.0.0.1:{}/", closed.port))), &message),
            ErrorKind::Connect);
  EXPECT_EQ(message, fmt::format("Could not connect to 127.0.0.1:{}: Connection refused.", closed.port));

  // Cut mid-body: the part that arrived is handed over, then the failure.
  TestHttpServer server;
  ScriptedResponse cut = ScriptedResponse::text(200, "partial");
  cut.declared_length = 100;
  cut.cut_after_body = true;
  server.on("/cut", cut);
  tavrin_test::run([](std::string url) -> Task<void> {
    auto response = co_await client().send(get(url));
    std::string got;
    try {
      while (auto c = co_await response.next_chunk()) got += *c;
      ADD_FAILURE() << "the cut body ended normally";
    } catch (const HttpError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Network);
      EXPECT_TRUE(e.is_transport());
    }
    EXPECT_EQ(got, "partial");
  }(server.url("/cut")));
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeSending) {
  TestHttpServer server;
  server.on("/", ScriptedResponse::text(200, "sent"));
  struct Case {
    const char* what;
    Request request;
  };
  auto with_header = [&](std::string name, std::string value) {
    Request r = get(server.url("/"));
    r.header(std::move(name), std::move(value));
    return r;
  };
  auto with_url = [](std::string url) { return get(std::move(url)); };
  auto with_method = [&](std::string method) {
    Request r = get(server.url("/"));
    r.method = std::move(method);
    return r;
  };
  std::vector<Case> cases = {
      {"CR LF in a value", with_header("X-Test", "a\r\nInjected: yes")},
      {"LF in a value", with_header("X-Test", "a\nb")},
      {"CR in a value", with_header("X-Test", "a\rb")},
      {"NUL in a value", with_header("X-Test", std::string("a\0b", 3))},
      {"CR LF in a name", with_header("X-Test\r\nInjected", "yes")},
      {"colon in a name", with_header("X-Test: a", "b")},
      {"empty name", with_header("", "b")},
      {"space in a name", with_header("X Test", "b")},
      {"ftp scheme", with_url(fmt::format("ftp://127.0.0.1:{}/", server.port()))},
      {"file scheme", with_url("file:///etc/passwd")},
      {"gopher scheme", with_url("gopher://127.0.0.1/")},
      {"no scheme", with_url(fmt::format("127.0.0.1:{}/", server.port()))},
      {"empty URL", with_url("")},
      {"space in URL", with_url(server.url("/a b"))},
      {"CR LF in URL", with_url(server.url("/a\r\nX: y"))},
      {"method with space", with_method("GET /x")},
      {"empty method", with_method("")},
  };
  for (auto& c : cases) {
    std::string message;
    EXPECT_EQ(error_kind(client().send(c.request), &message), ErrorKind::InvalidRequest) << c.what;
    EXPECT_FALSE(message.empty());
  }
  EXPECT_EQ(server.request_count(), 0u);

  ClientOptions bad;
  bad.default_headers = {{"X-Default", "a\r\nb"}};
  EXPECT_THROW(Client{bad}, HttpError);
}

TEST(HttpClient, RequestIsSentExactlyWithDefaultHeaders) {
  TestHttpServer server;
  server.on("/echo", ScriptedResponse::text(201, "made"));
  ClientOptions opts;
  opts.default_headers = {{"User-Agent", "tavrin-test/1"}, {"X-Default", "d"}, {"X-Both", "default"}};
  Client c(opts);
  Request r;
  r.method = "POST";
  r.url = server.url("/echo?q=1&r=two");
  r.header("x-both", "request").header("X-Empty", "").header("X-Twice", "1").header("X-Twice", "2");
  r.body = std::string("hello\0world", 11);
  auto response = tavrin_test::run(
      [](Client& c, Request r) -> Task<std::pair<int, std::string>> {
        auto resp = co_await c.send(std::move(r));
        co_return std::pair{resp.status(), co_await resp.read_all(100)};
      }(c, r));
  EXPECT_EQ(response.first, 201);
  EXPECT_EQ(response.second, "made");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& got = reqs[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/echo?q=1&r=two");
  EXPECT_EQ(got.path, "/echo");
  EXPECT_EQ(got.body, std::string("hello\0world", 11));
  EXPECT_EQ(got.header("user-agent"), "tavrin-test/1");
  EXPECT_EQ(got.header("x-default"), "d");
  EXPECT_EQ(got.header("x-both"), "request");
  EXPECT_EQ(got.header("x-empty"), "");
  EXPECT_EQ(got.header("content-length"), "11");
  // libcurl's own additions that would surprise a server are left out.
  EXPECT_EQ(got.header("content-type"), std::nullopt);
  EXPECT_EQ(got.header("expect"), std::nullopt);
  int both = 0;
  std::vector<std::string> twice;
  for (const auto& [k, v] : got.headers) {
    both += k == "x-both" || k == "X-Both";
    if (k == "X-Twice") twice.push_back(v);
  }
  EXPECT_EQ(both, 1);
  EXPECT_EQ(twice, (std::vector<std::string>{"1", "2"}));

  // Other methods, with and without a body.
  for (std::string method : {"PUT", "DELETE", "PATCH", "GET", "HEAD"}) {
    Request m = get(server.url("/echo"));
    m.method = method;
    if (method == "PUT") m.body = "put body";
    tavrin_test::run(fetch(c, m));
    auto last = server.requests().back();
    EXPECT_EQ(last.method, method);
    EXPECT_EQ(last.body, method == "PUT" ? "put body" : "");
  }
}

// A client reuses the handles of finished transfers: nothing of an earlier
// request (method, body, headers, limits) may ride along on a later one.
TEST(HttpClient, ALaterRequestCarriesNothingOfAnEarlierOne) {
  TestHttpServer server;
  server.on("/echo", ScriptedResponse::text(200, "ok"));
  auto plain_get = [&](Client& c) {
    tavrin_test::run(fetch(c, get(server.url("/echo"))));
    return server.requests().back();
  };
  Client fresh;
  const auto first = plain_get(fresh);

  Client used;
  for (std::string method : {"PUT", "POST", "PATCH", "DELETE"}) {
    Request r = get(server.url("/echo?earlier=1"));
    r.method = method;
    r.body = "earlier body";
    r.header("Authorization", "Bearer earlier").header("Content-Type", "application/json").header("X-Earlier", "1");
    r.timeout = 5s;
    r.connect_timeout = 5s;
    r.max_redirects = 3;
    tavrin_test::run(fetch(used, r));
  }
  const auto later = plain_get(used);
  EXPECT_EQ(later.method, "GET");
  EXPECT_EQ(later.target, "/echo");
  EXPECT_EQ(later.body, "");
  EXPECT_EQ(later.headers, first.headers);
}

TEST(HttpClient, RedirectsAreFollowedOnlyWhenAsked) {
  TestHttpServer server, other;
  server.on("/from", ScriptedResponse::redirect(302, "/to"));
  server.on("/to", ScriptedResponse::text(200, "arrived"));
  server.on("/post", ScriptedResponse::redirect(303, "/to"));
  server.on("/loop", ScriptedResponse::redirect(307, "/loop"));
  server.on("/away", ScriptedResponse::redirect(307, other.url("/there")));
  server.on("/ftp", ScriptedResponse::redirect(302, "ftp://127.0.0.1/file"));
  other.on("/there", ScriptedResponse::text(200, "elsewhere"));

  // Not followed by default.
  auto status = tavrin_test::run([](std::string url) -> Task<int> {
    auto r = co_await client().send(get(url));
    EXPECT_EQ(r.header("location"), "/to");
    co_return r.status();
  }(server.url("/from")));
  EXPECT_EQ(status, 302);
  EXPECT_EQ(server.request_count(), 1u);

  Request follow = get(server.url("/from"));
  follow.max_redirects = 3;
  EXPECT_EQ(tavrin_test::run(fetch(client(), follow)), "arrived");
  EXPECT_EQ(server.requests().back().path, "/to");

  // 303 after a POST turns into a GET without the body.
  Request post = get(server.url("/post"));
  post.method = "POST";
  post.body = "secret form";
  post.header("Content-Type", "application/x-www-form-urlencoded");
  post.max_redirects = 1;
  EXPECT_EQ(tavrin_test::run(fetch(client(), post)), "arrived");
  auto last = server.requests().back();
  EXPECT_EQ(last.method, "GET");
  EXPECT_EQ(last.body, "");
  EXPECT_EQ(last.header("content-type"), std::nullopt);

  // Past the limit the last redirect is handed over as it is.
  Request loop = get(server.url("/loop"));
  loop.max_redirects = 2;
  auto before = server.request_count();
  EXPECT_EQ(tavrin_test::run([](Request r) -> Task<int> { co_return (co_await client().send(r)).status(); }(loop)),
            307);
  EXPECT_EQ(server.request_count() - before, 3u);

  // Credentials stay with their origin.
  Request away = get(server.url("/away"));
  away.header("Authorization", "Bearer secret").header("X-Keep", "1");
  away.max_redirects = 1;
  EXPECT_EQ(tavrin_test::run(fetch(client(), away)), "elsewhere");
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_EQ(other.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(other.requests()[0].header("x-keep"), "1");
  EXPECT_EQ(server.requests().back().header("authorization"), "Bearer secret");

  // A redirect to another scheme is refused like a request for it.
  Request ftp = get(server.url("/ftp"));
  ftp.max_redirects = 1;
  EXPECT_EQ(error_kind(client().send(ftp)), ErrorKind::InvalidRequest);
}

TEST(HttpClient, SlowReaderPausesTheTransferInsteadOfBuffering) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kChunks = 40;
  TestHttpServer server;
  ScriptedResponse big;
  for (std::size_t i = 0; i < kChunks; ++i) big.chunk(std::string(kMiB, static_cast<char>('a' + i % 26)));
  server.on("/big", big);

  ClientOptions opts;
  opts.body_buffer_bytes = 64 * 1024;
  Client c(opts);
  auto [written_while_slow, total] = tavrin_test::run(
      [](Client& c, TestHttpServer& server) -> Task<std::pair<std::size_t, std::size_t>> {
        auto response = co_await c.send(get(server.url("/big")));
        std::size_t got = 0;
        bool intact = true;
        auto check = [&](const std::string& chunk) {
          // Each MiB of the body is one repeated letter.
          for (std::size_t at = 0; at < chunk.size();) {
            auto run = std::min(chunk.size() - at, kMiB - got % kMiB);
            char want = static_cast<char>('a' + (got / kMiB) % 26);
            intact = intact && chunk.find_first_not_of(want, at) >= at + run;
            at += run;
            got += run;
          }
        };
        check(*co_await response.next_chunk());
        co_await sleep_for(500ms);
        std::size_t written = server.body_bytes_written();
        while (auto chunk = co_await response.next_chunk()) check(*chunk);
        EXPECT_TRUE(intact);
        co_return std::pair{written, got};
      }(c, server));
  // Only socket buffers and the client's small queue sit between the two.
  EXPECT_LT(written_while_slow, kChunks * kMiB / 2);
  EXPECT_EQ(total, kChunks * kMiB);
}

TEST(HttpClient, ReadAllEnforcesTheBodyLimit) {
  TestHttpServer server;
  server.on("/hundred", ScriptedResponse::text(200, std::string(100, 'x')));
  ScriptedResponse chunked = ScriptedResponse::sse({});
  for (int i = 0; i < 10; ++i) chunked.chunk(std::string(10, 'y'));
  server.on("/chunked", chunked);

  EXPECT_EQ(tavrin_test::run(fetch(client(), get(server.url("/hundred")), 100)), std::string(100, 'x'));
  std::string message;
  EXPECT_EQ(error_kind(fetch(client(), get(server.url("/hundred")), 99), &message), ErrorKind::BodyTooLarge);
  EXPECT_EQ(message, "The response body is larger than the limit of 99 bytes.");
  // Without a Content-Length the limit is found while reading.
  EXPECT_EQ(error_kind(fetch(client(), get(server.url("/chunked")), 50)), ErrorKind::BodyTooLarge);
  EXPECT_EQ(tavrin_test::run(fetch(client(), get(server.url("/chunked")), 100)), std::string(100, 'y'));
}

TEST(HttpClient, ManyConcurrentRequestsShareOneClient) {
  constexpr int kRequests = 40;
  TestHttpServer server;
  // No request is answered before all of them are in: one client taking
  // them one at a time (or a few at a time) would never get an answer.
  tavrin_test::Gate all_in;
  auto arrived = std::make_shared<int>(0);
  server.on("/slow", [all_in, arrived](const tavrin_test::RecordedRequest& req) {
    if (++*arrived == kRequests) all_in.open();  // handlers run on the server's one thread
    auto r = ScriptedResponse::text(200, "reply to " + req.target);
    r.head_gate = all_in;
    return r;
  });
  auto bodies = tavrin_test::run([](std::string base) -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<JoinHandle<std::string>> handles;
    for (int i = 0; i < kRequests; ++i)
      handles.push_back(spawn(ex, fetch(client(), get(fmt::format("{}/slow?n={}", base, i)))));
    std::vector<std::string> out;
    for (auto& h : handles) out.push_back(co_await h.join());
    co_return out;
  }(server.base_url()));
  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], fmt::format("reply to /slow?n={}", i));
}

TEST(HttpClient, DestroyingTheClientFailsItsTransfers) {
  TestHttpServer server;
  ScriptedResponse silent;
  silent.stall_before_head = true;
  server.on("/silent", silent);
  auto c = std::make_unique<Client>();
  std::thread destroyer([&] {
    server.wait_for_requests(1);
    c.reset();
  });
  EXPECT_EQ(error_kind(c->send(get(server.url("/silent")))), ErrorKind::Cancelled);
  destroyer.join();
}

Task<void> send_and_forget(std::shared_ptr<Client> c, std::string url) { (void)co_await c->send(get(std::move(url))); }

// A detached request still waiting when its runtime ends: stopping every
// worker between the runtime's stop and its destruction drops the waiting
// task with the runtime, and with it the last hold on its client. Run in a
// child process, since it stops the clients of the whole process.
TEST(HttpClient, StoppingEveryWorkerReleasesATaskStrandedAtExit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TestHttpServer server;
        ScriptedResponse silent;
        silent.stall_before_head = true;
        server.on("/silent", silent);
        std::weak_ptr<Client> held;
        {
          Runtime rt(2);
          auto c = std::make_shared<Client>();
          held = c;
          spawn_detached(rt.executor(), send_and_forget(std::move(c), server.url("/silent")), "stranded request");
          if (!server.wait_for_requests(1)) std::_Exit(2);
          rt.shutdown();
          shutdown_all();
        }
        std::_Exit(held.expired() ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HttpClient, ExtraCaFileMustBeReadable) {
  ClientOptions opts;
  opts.extra_ca_file = "/nonexistent/ca.pem";
  try {
    Client c(opts);
    ADD_FAILURE() << "a missing CA file was accepted";
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidRequest);
    EXPECT_STREQ(e.what(), "Cannot read the CA file /nonexistent/ca.pem.");
  }
}

// libcurl is loaded with dlopen: a library that cannot be loaded, or is not
// libcurl, is refused with an error naming it and the reason.
TEST(HttpClient, LoadingTheLibraryNamesWhatFailed) {
  struct Case {
    std::string soname;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"libtavrin-absent-curl.so.4", "The HTTP library libtavrin-absent-curl.so.4 could not be loaded: "},
      {"libz.so.1", "The HTTP library libz.so.1 could not be loaded: it has no curl_easy_init"},
  };
  for (const auto& c : cases) {
    try {
      (void)curl::load_library(c.soname);
      ADD_FAILURE() << c.soname << " was loaded";
    } catch (const curl::LibraryMissing& e) {
      EXPECT_NE(std::string(e.what()).find(c.message_part), std::string::npos) << e.what();
    }
  }
}

// What each request of a sequence came to: "status body", "status cut"
// when its body broke off, or "not sent".
Task<std::vector<std::string>> take_all(Sequence& seq, std::size_t n, const std::function<void(std::size_t)>& push) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    push(i);
    try {
      auto response = co_await seq.next();
      std::string body;
      try {
        body = co_await response.read_all(1 << 20);
      } catch (const HttpError&) {
        body = "cut";
      }
      out.push_back(std::to_string(response.status()) + " " + body);
    } catch (const HttpError& e) {
      out.push_back(e.kind() == ErrorKind::NotSent ? "not sent" : std::string("error: ") + e.what());
    }
  }
  co_return out;
}

// A request of a sequence goes out only once the one before it succeeded
// (a 2xx with its whole body in); any other end holds back every request
// behind it, unsent, whether it was pushed before that end or after.
TEST(HttpSequence, EachRequestGoesOutOnlyAfterTheOneBeforeSucceeded) {
  ScriptedResponse cut = ScriptedResponse::text(200, "partial");
  cut.cut_after_body = true;
  const struct {
    const char* name;
    std::vector<ScriptedResponse> answers;  // of /r0, /r1, /r2
    std::vector<std::string> outcomes;
  } cases[] = {
      {"all succeed",
       {ScriptedResponse::text(200, "a"), ScriptedResponse::text(201, "b"), ScriptedResponse::text(200, "c")},
       {"200 a", "201 b", "200 c"}},
      {"a refusal in the middle",
       {ScriptedResponse::text(200, "a"), ScriptedResponse::text(404, "b"), ScriptedResponse::text(200, "c")},
       {"200 a", "404 b", "not sent"}},
      {"a server error first",
       {ScriptedResponse::text(503, "a"), ScriptedResponse::text(200, "b"), ScriptedResponse::text(200, "c")},
       {"503 a", "not sent", "not sent"}},
      {"a redirect", {ScriptedResponse::redirect(302, "/elsewhere"), ScriptedResponse::text(200, "b"),
                      ScriptedResponse::text(200, "c")},
       {"302 ", "not sent", "not sent"}},
      {"a body cut short", {cut, ScriptedResponse::text(200, "b"), ScriptedResponse::text(200, "c")},
       {"200 cut", "not sent", "not sent"}},
  };
  for (const auto& c : cases) {
    for (bool ahead : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", pushed ahead" : ", each pushed after the answer before"));
      TestHttpServer server;
      for (std::size_t i = 0; i < c.answers.size(); ++i) server.on("/r" + std::to_string(i), c.answers[i]);
      Sequence seq(client());
      auto push = [&](std::size_t i) {
        if (ahead && i > 0) return;
        for (std::size_t k = ahead ? 0 : i; k < (ahead ? c.answers.size() : i + 1); ++k)
          seq.push(get(server.url("/r" + std::to_string(k))));
      };
      EXPECT_EQ(tavrin_test::run(take_all(seq, c.answers.size(), push)), c.outcomes);
      std::vector<std::string> reached;
      for (const auto& r : server.requests()) reached.push_back(r.path);
      std::vector<std::string> sent;
      for (std::size_t i = 0; i < c.outcomes.size(); ++i)
        if (c.outcomes[i] != "not sent") sent.push_back("/r" + std::to_string(i));
      EXPECT_EQ(reached, sent);
    }
  }
}

// Requests pushed ahead wait in the client: the next one reaches the server
// only after the answer to the one before was written, and all of them go
// over the one kept-alive connection.
TEST(HttpSequence, RequestsPushedAheadWaitForTheAnswerBefore) {
  TestHttpServer server;
  tavrin_test::Gate answer_first;
  ScriptedResponse held = ScriptedResponse::text(200, "first");
  held.head_gate = answer_first;
  server.on("/r0", held);
  server.on("/r1", ScriptedResponse::text(200, "second"));
  server.on("/r2", ScriptedResponse::text(200, "third"));
  Sequence seq(client());
  for (const char* path : {"/r0", "/r1", "/r2"}) seq.push(get(server.url(path)));
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto opened = std::chrono::steady_clock::now();
  answer_first.open();
  EXPECT_EQ(tavrin_test::run(take_all(seq, 3, [](std::size_t) {})),
            (std::vector<std::string>{"200 first", "200 second", "200 third"}));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_GE(requests[1].arrived, opened);
  EXPECT_EQ(server.connections_accepted(), 1u);
}

// Cancelling the token, or dropping the sequence, while its first request
// waits for an answer: the requests behind it never reach the server.
TEST(HttpSequence, CancellingOrDroppingSendsNothingMore) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "dropped");
    TestHttpServer server;
    ScriptedResponse silent;
    silent.stall_before_head = true;
    server.on("/r0", silent);
    server.on("/r1", ScriptedResponse::text(200, "never"));
    server.on("/after", ScriptedResponse::text(200, "after"));
    CancellationToken token;
    {
      Sequence seq(client(), token);
      seq.push(get(server.url("/r0")));
      seq.push(get(server.url("/r1")));
      ASSERT_TRUE(server.wait_for_requests(1));
      if (cancel) {
        token.cancel();
        const auto outcomes = tavrin_test::run(take_all(seq, 2, [](std::size_t) {}));
        EXPECT_EQ(outcomes[0], "error: Request aborted");
        // Aborted by the token itself, or held back by the first one's
        // abort, whichever came first.
        EXPECT_TRUE(outcomes[1] == "error: Request aborted" || outcomes[1] == "not sent") << outcomes[1];
        EXPECT_THROW(seq.push(get(server.url("/r1"))), HttpError);
      }
    }
    // The worker handles the sequence's aborts before this request.
    EXPECT_EQ(tavrin_test::run(fetch(client(), get(server.url("/after")))), "after");
    std::vector<std::string> reached;
    for (const auto& r : server.requests()) reached.push_back(r.path);
    EXPECT_EQ(reached, (std::vector<std::string>{"/r0", "/after"}));
  }
}

// A response taken but not read yet, whose body is larger than the
// client's buffer, does not hold back the request behind it: asking for
// the next response lets that body in whole, and it is read intact after.
TEST(HttpSequence, AnUnreadLargeBodyDoesNotHoldBackTheNextRequest) {
  const std::size_t buffer = client().options().body_buffer_bytes;
  std::string big;
  for (std::size_t i = 0; big.size() < 4 * buffer; ++i) big += std::string(4096, static_cast<char>('a' + i % 26));
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with a length");
    TestHttpServer server;
    ScriptedResponse first = ScriptedResponse::text(200, big);
    if (chunked) {
      first.chunks.clear();
      first.chunked = true;
      for (std::size_t at = 0; at < big.size(); at += 65536) first.chunk(big.substr(at, 65536));
    }
    server.on("/r0", first);
    server.on("/r1", ScriptedResponse::text(200, "second"));
    Sequence seq(client());
    seq.push(get(server.url("/r0")));
    seq.push(get(server.url("/r1")));
    const auto bodies = tavrin_test::run([](Sequence& seq) -> Task<std::pair<std::string, std::string>> {
      auto r0 = co_await seq.next();
      auto r1 = co_await seq.next();
      std::string second = co_await r1.read_all(1 << 20);
      std::string first = co_await r0.read_all(std::size_t(64) << 20);
      co_return std::pair{std::move(first), std::move(second)};
    }(seq));
    EXPECT_TRUE(bodies.first == big) << "the first body came to " << bodies.first.size() << " bytes";
    EXPECT_EQ(bodies.second, "second");
  }
}

TEST(TestHttpServer, SplitsBodiesRandomlyAndServesQueuedResponsesInOrder) {
  TestHttpServer server;
  std::string body = "data: {\"a\":1}\n\ndata: {\"b\":2}\n\ndata: [DONE]\n\n";
  server.enqueue(ScriptedResponse::sse({body}).split_randomly(7));
  server.enqueue(ScriptedResponse::text(418, "second"));
  EXPECT_EQ(tavrin_test::run(fetch(client(), get(server.url("/any")))), body);
  auto status = tavrin_test::run([](std::string url) -> Task<int> {
    co_return (co_await client().send(get(url))).status();
  }(server.url("/other")));
  EXPECT_EQ(status, 418);
  EXPECT_EQ(tavrin_test::run([](std::string url) -> Task<int> {
              co_return (co_await client().send(get(url))).status();
            }(server.url("/third"))),
            404);

  auto pieces = ScriptedResponse::sse({body}).split_randomly(7).chunks;
  EXPECT_GT(pieces.size(), body.size() / 7);
  for (const auto& p : pieces) {
    EXPECT_GE(p.data.size(), 1u);
    EXPECT_LE(p.data.size(), 7u);
  }
}
