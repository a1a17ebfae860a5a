/*
 * Tests the two local sign-in listeners that wait for a browser's callback, at two levels. The
 * routing tables call the pure respond functions and compare the exact reply bytes and what the
 * request does to the wait: end it with a code, end it with a failure, or leave it going. The
 * server tests then send raw requests over TCP to a running wait and check the replies, the final
 * outcome and that the port is closed afterwards. They use free ports and time limits of their
 * own, so they do not depend on the fixed port of the ChatGPT redirect address.
 */
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "support/async.hpp"
#include "support/raw_tcp.hpp"
#include "support/spawned.hpp"

namespace tavrin_provider_auth {
namespace {

using namespace std::chrono_literals;
using tavrin_platform::CancellationToken;

const std::string kOrigin(grok::kSignInOrigin);

// The wait ends with `code`, with `failure`, or (neither given) goes on.
void expect_outcome(const std::optional<tavrin_platform::Result<std::string>>& outcome,
                    const std::optional<std::string>& code, const std::optional<std::string>& failure) {
  // Existence and kind are asserted before the value is read, since a failed EXPECT would go on to
  // read an empty outcome.
  if (code) {
    ASSERT_TRUE(outcome && outcome->ok());
    EXPECT_EQ(outcome->value(), *code);
  } else if (failure) {
    ASSERT_TRUE(outcome && !outcome->ok());
    EXPECT_EQ(outcome->message(), *failure);
  } else {
    EXPECT_FALSE(outcome);
  }
}

// Builds the expected Grok reply independently of the code under test. With `cors` the two origin
// headers come first, directly after the status line, and the length is that of the body in bytes.
std::string grok_page(std::string_view status, std::string_view body, bool cors) {
  return fmt::format("HTTP/1.1 {}\r\n{}Content-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, cors ? "Access-Control-Allow-Origin: " + kOrigin + "\r\nVary: Origin\r\n" : "",
                     body.size(), body);
}

TEST(GrokCallback, ParsesHeads) {
  // Header names match in any case and with spaces around them, and a repeated header takes its
  // last value, so "o2" replaces "o1". The line without a colon is skipped, and nothing after the
  // blank line counts, so "later" is not seen.
  auto head = grok::parse_head("OPTIONS /callback?x HTTP/1.1\r\nHost: a\r\n ORIGIN : o1 \r\norigin:o2\r\n"
                               "Access-Control-Request-Method: get\r\nno colon\r\n\r\nOrigin: later\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->method, "OPTIONS");
  EXPECT_EQ(head->target, "/callback?x");
  EXPECT_EQ(head->origin, "o2");
  EXPECT_EQ(head->access_control_request_method, "get");
  // A request line needs a target after the method. The version and the line end may be missing,
  // as the last check shows.
  EXPECT_FALSE(grok::parse_head("GET\r\n\r\n"));
  EXPECT_FALSE(grok::parse_head(""));
  EXPECT_TRUE(grok::parse_head("GET /x"));
}

// The path must be exactly /callback, with or without a query; a longer name or a trailing slash
// makes it another path.
TEST(GrokCallback, CallbackPath) {
  EXPECT_TRUE(grok::is_callback_path("/callback"));
  EXPECT_TRUE(grok::is_callback_path("/callback?code=1"));
  EXPECT_FALSE(grok::is_callback_path("/callbackx?code=1"));
  EXPECT_FALSE(grok::is_callback_path("/callback/"));
  EXPECT_FALSE(grok::is_callback_path("/"));
}

TEST(GrokCallback, ExactAnswers) {
  EXPECT_EQ(grok::preflight_response(),
            "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: " + kOrigin +
                "\r\nAccess-Control-Allow-Methods: GET\r\nAccess-Control-Allow-Private-Network: true\r\n"
                "Vary: Origin, Access-Control-Request-Method, Access-Control-Request-Private-Network\r\n"
                "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The body is 49 bytes long: 15 for the doctype, 24 for the title element and 10 for "Not
  // found.".
  EXPECT_EQ(grok::html_response("404 Not Found", kNotFoundPage, false),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 49\r\n"
            "Connection: close\r\n\r\n<!doctype html><title>Not found</title>Not found.");
}

TEST(GrokCallback, RoutingTable) {
  // One request head and what must come of it. With neither `code` nor `failure` the request is
  // answered but the wait goes on.
  struct Case {
    std::string head;
    std::string bytes;
    std::optional<std::string> code;
    std::optional<std::string> failure;
  };
  const std::string ok = grok_page("200 OK", kGrokSuccessPage, false);
  const std::string not_found = grok_page("404 Not Found", kNotFoundPage, false);
  const std::string failed = grok_page("400 Bad Request", kFailurePage, false);
  // A request from another origin gets a 404 and does not end the wait. An error is reported
  // before the state is looked at, so "error=first&error=second" without a state is still a
  // denial, and the first error counts. A repeated code takes the last value, decoded:
  // "code=a&code=b%2B" gives "b+". The description, when there is one, replaces the error's name
  // in the message.
  const Case cases[] = {
      {"GET /callback?code=abc&state=S HTTP/1.1\r\n\r\n", ok, "abc", {}},
      {"GET /callback?code=abc&state=S HTTP/1.1\r\nOrigin: " + kOrigin + "\r\n\r\n",
       grok_page("200 OK", kGrokSuccessPage, true), "abc", {}},
      {"GET /callback?code=abc&state=S HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n", not_found, {}, {}},
      {"OPTIONS /callback HTTP/1.1\r\nOrigin: " + kOrigin + "\r\nAccess-Control-Request-Method: gEt\r\n\r\n",
       grok::preflight_response(), {}, {}},
      {"OPTIONS /callback HTTP/1.1\r\nOrigin: " + kOrigin + "\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       not_found, {}, {}},
      {"OPTIONS /callback HTTP/1.1\r\nOrigin: https://evil.example\r\nAccess-Control-Request-Method: GET\r\n\r\n",
       not_found, {}, {}},
      {"OPTIONS /other HTTP/1.1\r\nOrigin: " + kOrigin + "\r\nAccess-Control-Request-Method: GET\r\n\r\n",
       not_found, {}, {}},
      {"POST /callback?code=abc&state=S HTTP/1.1\r\n\r\n", not_found, {}, {}},
      {"GET /callbackx?code=abc&state=S HTTP/1.1\r\n\r\n", not_found, {}, {}},
      {"GET\r\n\r\n", grok_page("400 Bad Request", kNotFoundPage, false), {}, {}},
      {"GET /callback?error=access_denied&error_description=User%20denied&state=S HTTP/1.1\r\n\r\n", failed, {},
       "Sign-in was denied: User denied"},
      {"GET /callback?error=first&error=second HTTP/1.1\r\n\r\n", failed, {}, "Sign-in was denied: first"},
      {"GET /callback?code=abc&state=T HTTP/1.1\r\n\r\n", failed, {}, "Sign-in state mismatch"},
      {"GET /callback?code=abc HTTP/1.1\r\n\r\n", failed, {}, "Sign-in state mismatch"},
      {"GET /callback?state=S HTTP/1.1\r\n\r\n", failed, {}, "The callback carried no authorization code"},
      {"GET /callback?code=a&code=b%2B&state=S HTTP/1.1\r\n\r\n", ok, "b+", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    // "S" is the state the sign-in expects, so a request with "state=T", or with none, is a
    // mismatch.
    const grok::Reply reply = grok::respond(c.head, "S");
    EXPECT_EQ(reply.bytes, c.bytes);
    expect_outcome(reply.outcome, c.code, c.failure);
  }
}

// A Grok listener on a port of its own, already waiting for its callback when the constructor
// returns to the test.
struct GrokServer {
  std::uint16_t port = 0;
  std::string redirect_uri;
  // Handed to the wait, so that a test can end it through this member.
  CancellationToken stop;
  // Optional because the wait can be started only after the port is bound, in the constructor's
  // body.
  std::optional<tavrin_test::Spawned<grok::Outcome>> handle;

  explicit GrokServer(std::chrono::milliseconds limit = 20s) {
    auto cb = grok::Callback::bind(tavrin_test::runtime().executor());
    EXPECT_TRUE(cb.ok());
    // Port and address are read here because the next step moves the callback object into the
    // wait.
    port = cb->port();
    redirect_uri = cb->redirect_uri();
    handle.emplace(grok::Callback::wait(std::move(*cb), "S", limit, stop));
  }
  grok::Outcome result() { return handle->result(); }
};

TEST(GrokCallbackServer, ServesThePreflightThenTheCallback) {
  GrokServer server;
  EXPECT_EQ(server.redirect_uri, fmt::format("http://127.0.0.1:{}/callback", server.port));
  auto pre = tavrin_test::raw_exchange(
      server.port, "OPTIONS /callback HTTP/1.1\r\nOrigin: " + kOrigin + "\r\nAccess-Control-Request-Method: GET\r\n\r\n");
  EXPECT_EQ(pre.reply, grok::preflight_response());
  // The code and the state are right, but the Origin is foreign: it gets a 404 and the wait goes
  // on, so the result below is "abc" and not "zzz".
  auto foreign = tavrin_test::raw_exchange(
      server.port, "GET /callback?code=zzz&state=S HTTP/1.1\r\nOrigin: http://localhost:1\r\n\r\n");
  EXPECT_EQ(foreign.reply, grok_page("404 Not Found", kNotFoundPage, false));
  auto cb = tavrin_test::raw_exchange(server.port, "GET /callback?code=abc&state=S HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(cb.reply, grok_page("200 OK", kGrokSuccessPage, false));
  auto outcome = server.result();
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(outcome.value(), "abc");
  // Once the outcome is there, the listener must be gone and its port closed.
  EXPECT_FALSE(tavrin_test::port_accepts(server.port));
}

TEST(GrokCallbackServer, IdleAndUnfinishedConnectionsDoNotBlockTheCallback) {
  GrokServer server;
  // A silent connection and one whose lines end in LF only and which ends
  // its stream: neither is answered, and the callback still gets through.
  std::thread idle([&] { tavrin_test::raw_exchange(server.port, "", false, 1500ms); });
  auto lf_only = tavrin_test::raw_exchange(server.port, "GET /callback?code=x&state=S HTTP/1.1\n\n", true);
  EXPECT_EQ(lf_only.reply, "");
  // The parameters come in the other order here; the query is read by name and not by place.
  auto cb = tavrin_test::raw_exchange(server.port, "GET /callback?state=S&code=ok HTTP/1.1\r\n\r\n");
  EXPECT_EQ(cb.reply, grok_page("200 OK", kGrokSuccessPage, false));
  auto outcome = server.result();
  ASSERT_TRUE(outcome.ok());
  EXPECT_EQ(outcome.value(), "ok");
  idle.join();
}

TEST(GrokCallbackServer, AFullBufferWithoutABlankLineIsParsed) {
  GrokServer server;
  // Exactly one buffer: bytes left unread would make the close a reset.
  std::string big = "GET /callback?code=big&state=S HTTP/1.1\n";
  // Padding brings the request to exactly kHeadBufferBytes with no blank line in it. A full buffer
  // is parsed as it stands, whereas the short LF-only request in the test before, which ends its
  // stream, gets no answer.
  big.resize(grok::kHeadBufferBytes, 'x');
  auto reply = tavrin_test::raw_exchange(server.port, big);
  EXPECT_EQ(reply.reply, grok_page("200 OK", kGrokSuccessPage, false));
  EXPECT_EQ(server.result().value(), "big");
}

// A wrong state is final: the browser sees the failure page and the wait ends, so a correct
// callback afterwards would find no listener.
TEST(GrokCallbackServer, StateMismatchEndsTheWait) {
  GrokServer server;
  auto reply = tavrin_test::raw_exchange(server.port, "GET /callback?code=abc&state=WRONG HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.reply, grok_page("400 Bad Request", kFailurePage, false));
  EXPECT_EQ(server.result().message(), "Sign-in state mismatch");
}

TEST(GrokCallbackServer, TimesOutAndIsCancelled) {
  {
    // No request is sent, so the limit of 300 ms alone ends the wait, and the port must be closed
    // then as well.
    GrokServer server(300ms);
    EXPECT_EQ(server.result().message(), "Timed out waiting for the browser");
    EXPECT_FALSE(tavrin_test::port_accepts(server.port));
  }
  {
    GrokServer server;
    // Shows that the listener is up before the cancellation. The connection made by this check
    // sends no callback and does not end the wait.
    EXPECT_TRUE(tavrin_test::port_accepts(server.port));
    server.stop.cancel();
    EXPECT_EQ(server.result().message(), "Sign-in cancelled");
    EXPECT_FALSE(tavrin_test::port_accepts(server.port));
  }
}

// ---- ChatGPT

std::string chatgpt_page(std::string_view status, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
                     "Connection: close\r\n\r\n{}",
                     status, body.size(), body);
}

TEST(ChatGptCallback, RoutingTable) {
  // The reply for other paths is a fixed text; its length is pinned here, and the rows below
  // compare its bytes.
  EXPECT_EQ(chatgpt::kNotFoundResponse.size(), 45u);
  EXPECT_EQ(chatgpt::redirect_uri(), "http://localhost:1455/auth/callback");
  struct Case {
    std::string request;
    std::string bytes;
    std::optional<std::string> code;
    std::optional<std::string> failure;
  };
  const std::string ok = chatgpt_page("200 OK", kChatGptSuccessPage);
  const std::string failed = chatgpt_page("400 Bad Request", kFailurePage);
  const std::string not_found(chatgpt::kNotFoundResponse);
  // Unlike Grok's, this listener takes POST and any path beginning with /auth/callback, so
  // /auth/callbackx is answered too. Of repeated errors the last one counts, giving "b". A
  // callback with a description but no error, or with no code, gets the failure page yet leaves
  // the wait going, so its row has neither a code nor a failure.
  const Case cases[] = {
      {"GET /auth/callback?code=abc&state=S HTTP/1.1\r\n\r\n", ok, "abc", {}},
      {"POST /auth/callbackx?code=abc&state=S HTTP/1.1\r\n\r\n", ok, "abc", {}},
      {"GET /auth/other?code=abc&state=S HTTP/1.1\r\n\r\n", not_found, {}, {}},
      {"", not_found, {}, {}},
      {"GET\r\n\r\n", not_found, {}, {}},
      {"GET /auth/callback?error=a&error=b&state=S HTTP/1.1\r\n\r\n", failed, {}, "Sign-in was denied: b"},
      {"GET /auth/callback?error_description=x&state=S HTTP/1.1\r\n\r\n", failed, {}, {}},
      {"GET /auth/callback?code=abc&state=T HTTP/1.1\r\n\r\n", failed, {}, "Sign-in state mismatch"},
      {"GET /auth/callback?state=S HTTP/1.1\r\n\r\n", failed, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    const chatgpt::Reply reply = chatgpt::respond(c.request, "S");
    EXPECT_EQ(reply.bytes, c.bytes);
    expect_outcome(reply.outcome, c.code, c.failure);
  }
}

TEST(ChatGptCallbackServer, IdleConnectionsThenOtherPathsThenTheCallback) {
  const std::uint16_t port = tavrin_test::free_port();
  CancellationToken stop;
  // The port is opened by the spawned wait itself and not by a separate bind step, so the test has
  // to poll until it accepts connections before it sends anything.
  tavrin_test::Spawned<chatgpt::Outcome> handle(chatgpt::wait_on_port(port, "S", 20s, stop));
  while (!tavrin_test::port_accepts(port)) std::this_thread::sleep_for(5ms);
  // A preconnect that never speaks would hold a one-at-a-time listener;
  // here it only costs its own deadline, and the listener meanwhile queues
  // the next connection.
  std::thread idle([&] { tavrin_test::raw_exchange(port, "", false, 500ms); });
  idle.join();
  EXPECT_EQ(tavrin_test::raw_exchange(port, "GET /auth/other HTTP/1.1\r\n\r\n").reply, chatgpt::kNotFoundResponse);
  // The failure page does not end this wait, so the correct callback sent next is still served and
  // gives "c1".
  EXPECT_EQ(tavrin_test::raw_exchange(port, "GET /auth/callback?state=S HTTP/1.1\r\n\r\n").reply,
            chatgpt_page("400 Bad Request", kFailurePage));
  EXPECT_EQ(tavrin_test::raw_exchange(port, "GET /auth/callback?code=c1&state=S HTTP/1.1\r\n\r\n").reply,
            chatgpt_page("200 OK", kChatGptSuccessPage));
  auto outcome = handle.result();
  ASSERT_TRUE(outcome.ok()) << outcome.message();
  EXPECT_EQ(outcome.value(), "c1");
  EXPECT_FALSE(tavrin_test::port_accepts(port));
}

TEST(ChatGptCallbackServer, PortTakenTimeoutAndCancel) {
  // The Grok callback serves merely to occupy a port. It is not waited on, and `held` keeps it
  // alive, and the port taken, while the other listener tries to bind.
  auto held = grok::Callback::bind(tavrin_test::runtime().executor());
  const std::uint16_t taken = held->port();
  auto busy = tavrin_test::run_boxed(chatgpt::wait_on_port(taken, "S", 1s, CancellationToken{}));
  // A port in use is reported as a failed result with the port's number in it, not as an exception
  // and not as a timeout after the one second.
  EXPECT_EQ(busy.message(), fmt::format("Cannot listen on port {}: Address already in use", taken));

  const std::uint16_t port = tavrin_test::free_port();
  EXPECT_EQ(tavrin_test::run_boxed(chatgpt::wait_on_port(port, "S", 200ms, CancellationToken{})).message(),
            "Timed out waiting for the browser");
  EXPECT_FALSE(tavrin_test::port_accepts(port));

  CancellationToken stop;
  // Cancelling only once the port accepts makes sure that an open listener is stopped, and not a
  // wait that has yet to start listening.
  tavrin_test::Spawned<chatgpt::Outcome> handle(chatgpt::wait_on_port(port, "S", 20s, stop));
  while (!tavrin_test::port_accepts(port)) std::this_thread::sleep_for(5ms);
  stop.cancel();
  EXPECT_EQ(handle.result().message(), "Sign-in cancelled");
  EXPECT_FALSE(tavrin_test::port_accepts(port));
}

}  // namespace
}  // namespace tavrin_provider_auth
