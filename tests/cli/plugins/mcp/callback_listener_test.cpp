/*
 * Checks the loopback listener that receives the redirect ending a browser sign-in, first as a
 * function on request text and then over real sockets. callback_reply turns a request into the
 * bytes to send and, when it settles the sign-in, an outcome: the full callback address or an
 * error. wait_for_callback answers connections until one yields an outcome, or until it is
 * dropped. The socket tests bind first, start the wait as a task and join it only after the
 * request or cancellation that ends it.
 */
#include "cli/plugins/mcp/callback_listener.hpp"

#include <gtest/gtest.h>

#include "platform/runtime.hpp"
#include "support/async.hpp"
#include "support/raw_tcp.hpp"
#include "support/run_value.hpp"

namespace tavrin::plugins::mcp {
namespace {

using tavrin_test::run;
using tavrin_test::runtime;

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
// The length 122 is the size of this page in bytes and has to change with its text.
const std::string kFailure =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 122\r\n"
    "Connection: close\r\n\r\n<html><body style=\"font-family:-apple-system\"><h2>Sign-in failed</h2>"
    "<p>Go back to Tavrin and try again.</p></body></html>";

// Inserts the name as given, so a test with special characters passes it already escaped.
std::string success(const std::string& shown_name) {
  const std::string page = "<html><body style=\"font-family:-apple-system\"><h2>Signed in to " + shown_name +
                           "</h2><p>You can close this window and return to Tavrin.</p></body></html>";
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page;
}

// Any target that begins with /callback settles the sign-in, so /callbackfoo does and
// /oauth/callback does not. The request line is split at runs of blanks and needs no line end.
TEST(CallbackReply, AnswersByTarget) {
  const struct {
    std::string request;
    std::string bytes;
    std::optional<std::string> url;  // "!" + text for an error outcome
  } cases[] = {
      {"GET /favicon.ico HTTP/1.1\r\nHost: x\r\n\r\n", kNotFound, std::nullopt},
      {"", kNotFound, std::nullopt},
      {"GET /oauth/callback?code=1 HTTP/1.1\r\n", kNotFound, std::nullopt},
      {"GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n", success("Wiki"),
       "http://127.0.0.1:4711/callback?code=abc&state=xyz"},
      {"GET /callback?code=abc&state=xyz HTTP/1.1\n", success("Wiki"),
       "http://127.0.0.1:4711/callback?code=abc&state=xyz"},
      {"GET /callbackfoo HTTP/1.1\r\n", success("Wiki"), "http://127.0.0.1:4711/callbackfoo"},
      {"GET /callback/more HTTP/1.1\r\n", success("Wiki"), "http://127.0.0.1:4711/callback/more"},
      {"GET\t /callback?x=1   HTTP/1.1", success("Wiki"), "http://127.0.0.1:4711/callback?x=1"},
      {"GET /callback?error=access_denied&state=xyz HTTP/1.1\r\n", kFailure, "!The sign-in was denied."},
      {"GET", kNotFound, std::nullopt},  // no target: "/"
  };
  for (const auto& c : cases) {
    auto reply = callback_reply(c.request, "Wiki", 4711);
    EXPECT_EQ(reply.bytes, c.bytes) << c.request;
    // Has to stop on a mismatch, because the outcome is dereferenced below.
    ASSERT_EQ(reply.outcome.has_value(), c.url.has_value()) << c.request;
    if (!c.url) continue;
    if (c.url->starts_with("!")) {
      ASSERT_FALSE(reply.outcome->ok());
      EXPECT_EQ(reply.outcome->message(), c.url->substr(1));
    } else {
      ASSERT_TRUE(reply.outcome->ok()) << c.request;
      EXPECT_EQ(**reply.outcome, *c.url);
    }
  }
}

TEST(CallbackReply, NameIsEscapedAndCountedInBytes) {
  auto reply = callback_reply("GET /callback?code=1 HTTP/1.1\r\n", "Zürich <b>&</b>", 1);
  EXPECT_EQ(reply.bytes, success("Zürich &lt;b&gt;&amp;&lt;/b&gt;"));
  const auto at = reply.bytes.find("Content-Length: ");
  // "Content-Length: " is 16 characters long. The body starts 4 bytes after the blank line is
  // found, and "ü" takes two bytes, so a count of characters would be one short.
  const auto length = std::stoul(reply.bytes.substr(at + 16));
  EXPECT_EQ(length, reply.bytes.size() - reply.bytes.find("\r\n\r\n") - 4);
}

// A bound listener with its wait already running. The handle is optional because it exists only
// once the constructor has bound the port.
struct Listening {
  std::uint16_t port = 0;
  std::optional<tavrin_platform::JoinHandle<std::optional<Result<std::string>>>> wait;

  Listening() {
    auto bound = CallbackListener::bind(runtime().executor());
    EXPECT_TRUE(bound.ok());
    // Read before the listener is moved into the task below.
    port = *bound->port();
    wait.emplace(tavrin_platform::spawn(runtime().executor(),
                                        tavrin_test::as_optional(wait_for_callback(std::move(*bound), "Wiki", port))));
  }
};

TEST(CallbackListener, StrayRequestsThenTheCallback) {
  Listening l;
  EXPECT_EQ(tavrin_test::raw_exchange(l.port, "GET /favicon.ico HTTP/1.1\r\n\r\n").reply, kNotFound);
  // A connection that ends without a byte is an empty request.
  EXPECT_EQ(tavrin_test::raw_exchange(l.port, "", true).reply, kNotFound);
  const auto answered = tavrin_test::raw_exchange(l.port, "GET /callback?code=abc&state=xyz HTTP/1.1\r\n\r\n");
  EXPECT_EQ(answered.reply, success("Wiki"));
  // Returns only because the request before it was the callback; the two stray ones left the wait
  // running.
  auto url = *run(l.wait->join());
  ASSERT_TRUE(url.ok());
  EXPECT_EQ(*url, "http://127.0.0.1:" + std::to_string(l.port) + "/callback?code=abc&state=xyz");
  EXPECT_FALSE(tavrin_test::port_accepts(l.port));
}

TEST(CallbackListener, IdlePreconnectAndASplitRequestLine) {
  Listening l;
  // Opened first and left silent, so a listener that read one connection at a time would hang
  // here.
  tavrin_test::RawConnection idle(l.port);
  ASSERT_TRUE(idle.connected());
  tavrin_test::RawConnection split(l.port);
  split.send("GET /callback?error=access_");
  // Other requests are served while that line is still incomplete.
  EXPECT_EQ(tavrin_test::raw_exchange(l.port, "GET /robots.txt HTTP/1.1\r\n").reply, kNotFound);
  split.send("denied&state=s HTTP/1.1\r\n\r\n");
  EXPECT_EQ(split.read_to_end(), kFailure);
  auto outcome = *run(l.wait->join());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.message(), "The sign-in was denied.");
  // The idle connection is closed with the listener, unanswered.
  EXPECT_EQ(idle.read_to_end(), "");
  EXPECT_FALSE(tavrin_test::port_accepts(l.port));
}

TEST(CallbackListener, DroppingTheWaitClosesThePort) {
  auto bound = CallbackListener::bind(runtime().executor());
  ASSERT_TRUE(bound.ok());
  const auto port = *bound->port();
  tavrin_platform::CancellationToken stop;
  auto waiting = tavrin_platform::spawn(runtime().executor(),
                                        tavrin_platform::or_cancel(stop, wait_for_callback(std::move(*bound), "W", port)));
  // The answer proves the wait is running before it is cancelled.
  EXPECT_EQ(tavrin_test::raw_exchange(port, "GET / HTTP/1.1\r\n").reply, kNotFound);
  stop.cancel();
  // No value means the wait was cancelled. The task owned the listener, so dropping it closes the
  // port.
  EXPECT_FALSE(run(waiting.join()).has_value());
  EXPECT_FALSE(tavrin_test::port_accepts(port));
}

}  // namespace
}  // namespace tavrin::plugins::mcp
