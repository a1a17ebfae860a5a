/*
 * Runs send_with_retry against a scripted test server and judges it by what the caller gets back,
 * how many requests arrived and how long it took. Queued responses answer requests in order, so a
 * success queued last shows whether another attempt was made. The helper send() runs the coroutine
 * to its end and flattens the result into an Outcome. The closing tests call the delay calculation
 * and the error texts directly, without a server.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agent/retry.hpp"
#include "support/async.hpp"
#include "platform/http_client.hpp"
#include "support/test_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using tavrin_agent::retry::RequestFailure;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;
namespace http = tavrin_platform::http;
namespace retry = tavrin_agent::retry;

// Either failure is set and status and body keep their defaults, or failure is empty and the other
// two describe the response.
struct Outcome {
  int status = 0;  // of the success response
  std::string body;
  std::optional<RequestFailure> failure;
  // Covers the attempts and the waits between them, but not the reading of a successful body.
  std::chrono::milliseconds elapsed{0};
};

// Allows two retries after the first attempt, three requests in all. max_delay is in milliseconds,
// and 0 means no maximum.
Outcome send(const std::string& url, CancellationToken token = {}, std::uint64_t max_delay = 60000) {
  http::Client& client = *tavrin_test::http_client();
  // The closure is a temporary that lives until run() returns, which lets the coroutine use its
  // captures after each co_await. Keeping the task and running it later would leave those captures
  // dangling.
  return tavrin_test::run([&]() -> Task<Outcome> {
    const auto start = std::chrono::steady_clock::now();
    auto r = co_await retry::send_with_retry(
        client,
        [&] {
          http::Request req;
          req.method = "POST";
          req.url = url;
          req.body = "{}";
          return req;
        },
        token, 2, max_delay);
    Outcome out;
    // Taken before read_all, so that a slow body does not count as retry delay.
    out.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (r.ok()) {
      out.status = r->status();
      out.body = co_await r->read_all(1 << 20);
    } else {
      out.failure = r.error();
    }
    co_return out;
  }());
}

TEST(SendWithRetry, RetriesServerErrorsWithBackoffThenSucceeds) {
  TestHttpServer server;
  server.enqueue(ScriptedResponse::text(503, "busy"));
  server.enqueue(ScriptedResponse::text(503, "busy"));
  server.enqueue(ScriptedResponse::text(200, "fine"));
  auto out = send(server.url("/v1/x"));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "fine");
  auto reqs = server.requests();
  // Ends the test if requests are missing, because the lines below index the second and third.
  ASSERT_EQ(reqs.size(), 3u);
  // Backoff of 375..500 ms, then of 750..1000 ms: each wait at least its
  // least, and the second longer than the first could ever be. (The range
  // of each wait is pinned down in RetryDelay.HeadersAndBackoff.)
  EXPECT_GE(reqs[1].arrived - reqs[0].arrived, 375ms);
  EXPECT_GE(reqs[2].arrived - reqs[1].arrived, 750ms);
}

TEST(SendWithRetry, GivesUpAfterThreeAttemptsWithTheSummarizedBody) {
  TestHttpServer server;
  // Three answers use up the attempts. A fourth attempt would fetch the 200 and turn the expected
  // failure into a success. The message shows the body without its outer spaces and line break.
  for (int i = 0; i < 3; ++i) server.enqueue(ScriptedResponse::text(503, "  overloaded, try later \n"));
  server.enqueue(ScriptedResponse::text(200, "never reached"));
  auto out = send(server.url("/v1/x"));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->message(), "503 Service Unavailable: overloaded, try later");
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(SendWithRetry, StatusAndShouldRetryHeaderDecide) {
  struct Case {
    int status;
    std::optional<std::string> should_retry;
    bool retried;
  };
  // The header overrules the status both ways: 400 with "true" is retried and 500 with "false" is
  // not, and letter case does not matter. Without it 429 is retried, while 400, 401 and 302 are
  // final.
  const Case cases[] = {
      {400, std::nullopt, false}, {400, "true", true},       {500, "false", false},
      {500, "True", true},        {401, std::nullopt, false}, {429, std::nullopt, true},
      {302, std::nullopt, false},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    // Asks for a wait of 10 ms, so the retried rows do not sit through the normal backoff of at
    // least 375 ms.
    auto r = ScriptedResponse::json(c.status, R"({"error":{"message":"nope"}})").header("retry-after-ms", "10");
    if (c.should_retry) r.header("x-should-retry", *c.should_retry);
    server.enqueue(r);
    server.enqueue(ScriptedResponse::text(200, "ok"));
    auto out = send(server.url("/v1/x"));
    EXPECT_EQ(server.request_count(), c.retried ? 2u : 1u) << c.status;
    EXPECT_EQ(!out.failure, c.retried) << c.status;
    if (!c.retried) {
      ASSERT_TRUE(out.failure);
      EXPECT_EQ(out.failure->message(), tavrin_platform::http::status_line(static_cast<std::uint16_t>(c.status)) + ": nope");
    }
  }
}

TEST(SendWithRetry, RedirectIsAFailureAndIsNotFollowed) {
  TestHttpServer server;
  server.on("/v1/x", ScriptedResponse::redirect(302, server.url("/elsewhere")));
  auto out = send(server.url("/v1/x"));
  ASSERT_TRUE(out.failure);
  // rfind with position 0 can match only at the start, which makes this a prefix test. A followed
  // redirect would also show up as a second request.
  EXPECT_EQ(out.failure->message().rfind("302 Found: ", 0), 0u);
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(SendWithRetry, RetryAfterOverTheMaximumEndsAtOnce) {
  struct Case {
    int status;
    const char* retry_after;
    const char* message;
  };
  // A requested wait above the maximum is not shortened but ends the call, and the server's own
  // message is kept after the explanation. 1e30 seconds is too large to hold and is shown as 2^64
  // - 1.
  const Case cases[] = {
      {429, "120", "429 Too Many Requests: Server requested 120s retry delay (max: 60s). slow down"},
      {503, "1e30", "503 Service Unavailable: Server requested 18446744073709551615s retry delay (max: 60s). slow down"},
  };
  for (const auto& c : cases) {
    TestHttpServer server;
    server.enqueue(ScriptedResponse::json(c.status, R"({"message":"slow down"})").header("retry-after", c.retry_after));
    server.enqueue(ScriptedResponse::text(200, "ok"));
    auto out = send(server.url("/v1/x"));
    ASSERT_TRUE(out.failure);
    EXPECT_EQ(out.failure->message(), c.message);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

TEST(SendWithRetry, ServerDelayHeadersAreHonoured) {
  TestHttpServer server;
  server.enqueue(ScriptedResponse::text(500, "x").header("retry-after-ms", "300"));
  server.enqueue(ScriptedResponse::text(200, "ok"));
  auto out = send(server.url("/v1/x"));
  EXPECT_EQ(out.status, 200);
  EXPECT_GE(out.elapsed, 300ms);
}

TEST(SendWithRetry, ConnectionRefusedIsRetriedThenReported) {
  std::string url;
  {
    // The server is destroyed at the closing brace, so the saved address then leads to a port
    // where nothing listens.
    TestHttpServer gone;
    url = gone.url("/v1/x");
  }
  auto out = send(url);
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->message().rfind("Request failed: ", 0), 0u) << out.failure->message();
  // The least possible waits are 375 ms and 750 ms, together 1125 ms.
  EXPECT_GE(out.elapsed, 1125ms);  // two backoff waits, so three attempts
}

TEST(SendWithRetry, CancellationDuringTheWaitAbortsAtOnce) {
  TestHttpServer server;
  // A wait of five minutes (no maximum): a wait deaf to the token would
  // outlast the run's limit.
  server.enqueue(ScriptedResponse::text(503, "x").header("retry-after", "300"));
  // send() takes the token by value, yet cancelling this one ends the call, so copies share one
  // state.
  CancellationToken token;
  std::thread canceller([&] {
    // Once the whole answer is out the cancel lands in the wait at the
    // latest, and there only the token can end the call.
    server.wait_for_responses_written(1, 60s);
    token.cancel();
  });
  // The 0 matters: with the default maximum of 60 s the requested 300 s would be refused at once,
  // and there would be no wait to cancel.
  auto out = send(server.url("/v1/x"), token, 0);
  // Joined before the first ASSERT, because returning early with a thread still joinable would
  // terminate the whole program.
  canceller.join();
  ASSERT_TRUE(out.failure);
  EXPECT_TRUE(out.failure->is_aborted());
  EXPECT_EQ(out.failure->message(), "Request aborted");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(SendWithRetry, CancellationWhileAStalledErrorBodyIsReadAborts) {
  TestHttpServer server;
  auto r = ScriptedResponse::text(500, "partial");
  r.stall_after_body = true;
  // Seven bytes are sent of a declared 100, so the client goes on waiting for the other 93.
  r.declared_length = 100;
  server.enqueue(r);
  CancellationToken token;
  std::thread canceller([&] {
    // The part of the body there is has gone out and the rest never will:
    // only the token can end the read.
    server.wait_for_responses_written(1, 60s);
    token.cancel();
  });
  auto out = send(server.url("/v1/x"), token);
  canceller.join();
  ASSERT_TRUE(out.failure);
  EXPECT_TRUE(out.failure->is_aborted());
}

TEST(SendWithRetry, CutErrorBodyStillGivesAMessage) {
  TestHttpServer server;
  auto r = ScriptedResponse::text(404, "half a bo");
  // The connection ends in the middle of the body. What arrived before that is still used for the
  // message, and the failure stays a 404 instead of becoming a transport error.
  r.cut_after_body = true;
  server.enqueue(r);
  auto out = send(server.url("/v1/x"));
  ASSERT_TRUE(out.failure);
  EXPECT_EQ(out.failure->message(), "404 Not Found: half a bo");
}

// Header names match in any letter case, spaces around the number are ignored and a negative wait
// counts as none. A wait equal to the maximum is allowed; one millisecond more is refused and
// shown rounded up, 60001 ms as 61s.
TEST(RetryDelay, HeadersAndBackoff) {
  using H = http::Headers;
  EXPECT_EQ(retry::retry_delay(H{{"Retry-After-Ms", "1500"}}, 0, 60000).value(), 1500ms);
  EXPECT_EQ(retry::retry_delay(H{{"retry-after", " 2 "}}, 0, 60000).value(), 2000ms);
  EXPECT_EQ(retry::retry_delay(H{{"retry-after", "-3"}}, 0, 60000).value(), 0ms);
  EXPECT_EQ(retry::retry_delay(H{{"retry-after", "120"}}, 0, 0).value(), 120000ms);  // no maximum
  EXPECT_EQ(retry::retry_delay(H{{"retry-after-ms", "60000"}}, 0, 60000).value(), 60000ms);
  EXPECT_EQ(retry::retry_delay(H{{"retry-after-ms", "60001"}}, 0, 60000).error(),
            "Server requested 61s retry delay (max: 60s)");
  // The base doubles from 500 ms and stops at 8000: attempts 0, 1, 4 and 9 give 500, 1000, 8000
  // and 8000.
  for (std::uint32_t attempt : {0u, 1u, 4u, 9u}) {
    const double base = std::min(500.0 * (1u << attempt), 8000.0);
    for (int i = 0; i < 50; ++i) {
      // A date in "retry-after" is not read as a number of seconds, so the call falls back to the
      // backoff. The wait is drawn at random, hence the 50 rounds.
      const auto d = retry::retry_delay(H{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, attempt, 60000).value();
      // The spare millisecond allows for rounding down to whole milliseconds: attempt 0 may give
      // 374 to 500.
      EXPECT_GE(d.count(), static_cast<long>(base * 0.75) - 1);
      EXPECT_LE(d.count(), static_cast<long>(base));
    }
  }
}

TEST(RetryDelay, HugeRequestsAreShownWholeAndRefused) {
  using H = http::Headers;
  const std::string most = "18446744073709551615";
  struct Case {
    const char* header;
    const char* value;
    std::string seconds;
  };
  // Values beyond 64 bits are held at the largest one, while those that fit are printed exactly.
  // Milliseconds are divided by 1000 first, so 9007199254740992000 ms reads 9007199254740992 s.
  const Case cases[] = {
      {"retry-after", "1e30", most},
      {"retry-after", "1e999", most},  // overflows to infinity
      {"retry-after", "12345678901234567890123", most},
      {"retry-after-ms", "1e30", most},
      {"retry-after-ms", "1e999", most},
      {"retry-after", "1e15", "1000000000000000"},
      {"retry-after-ms", "9007199254740992000", "9007199254740992"},
  };
  for (const auto& c : cases) {
    const auto r = retry::retry_delay(H{{c.header, c.value}}, 0, 60000);
    ASSERT_FALSE(r.ok()) << c.header << ": " << c.value;
    EXPECT_EQ(r.error(), "Server requested " + c.seconds + "s retry delay (max: 60s)") << c.value;
  }
  // A maximum that is no whole number of seconds rounds up.
  EXPECT_EQ(retry::retry_delay(H{{"retry-after", "1e30"}}, 0, 1500).error(),
            "Server requested " + most + "s retry delay (max: 2s)");
  // Without a maximum an absurd request still gives a delay that fits.
  EXPECT_EQ(retry::retry_delay(H{{"retry-after", "1e999"}}, 0, 0).value(), std::chrono::milliseconds(1000000000000000));
}

TEST(RequestFailure, Messages) {
  EXPECT_EQ((RequestFailure{RequestFailure::Transport{"boom"}}.message()), "Request failed: boom");
  // A message taken from JSON keeps its spaces, unlike a plain text body, which is trimmed.
  EXPECT_EQ((RequestFailure{RequestFailure::Status{401, R"({"error":{"message":" bad key "}})"}}.message()),
            "401 Unauthorized:  bad key ");
  EXPECT_EQ((RequestFailure{RequestFailure::Status{470, ""}}.message()), "470 <unknown status code>: ");
  const std::string long_body(2000, 'x');
  EXPECT_EQ(retry::summarize_error_body(long_body), std::string(300, 'x') + "…");
  std::string accents;
  // Each é takes two bytes, so a cut by bytes would stop after 150 of them. 301 is the shortest
  // text that gets cut.
  for (int i = 0; i < 301; ++i) accents += "é";
  std::string want;
  for (int i = 0; i < 300; ++i) want += "é";
  EXPECT_EQ(retry::summarize_error_body(accents), want + "…");
  EXPECT_EQ(retry::summarize_error_body(R"({"message":"top"})"), "top");
  // An "error" that is a plain string holds no message, so the outer "message" is used.
  EXPECT_EQ(retry::summarize_error_body(R"({"error":"flat","message":"top"})"), "top");
}

}  // namespace
