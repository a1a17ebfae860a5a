/*
 * Drives the MCP client over HTTP, against EverythingHttpServer and against scripted servers.
 * connect builds an HttpTransport and runs the handshake on it, while fake_mcp plays a server that
 * hands out a session id and then insists on it. Most failure tests wrap that handler to change
 * one answer, then look at the exception, the client's state or the recorded requests. The
 * handshake takes the first two requests (initialize and its notification), so a test's own first
 * call is the third.
 */
#include <atomic>

#include <gtest/gtest.h>

#include "platform/mcp/client.hpp"
#include "platform/mcp/http_transport.hpp"
#include "platform/mcp/oauth.hpp"
#include "support/async.hpp"
#include "support/mcp_servers.hpp"
#include "support/test_http_server.hpp"
#include "platform/version.hpp"

namespace {

using namespace tavrin_platform;
using namespace tavrin_platform::mcp;
// Named here: a file compiled beside this one may make the HTTP client's `Client` visible too.
using tavrin_platform::mcp::Client;
using tavrin_test::RecordedRequest;
using tavrin_test::run;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

const Implementation kIdentity{"Tavrin", TAVRIN_VERSION};
constexpr auto kLimit = std::chrono::seconds(60);

std::shared_ptr<http::Client> shared_client() { return tavrin_test::http_client(); }

// Takes the executor from the running coroutine, so the transport and the client work on the same
// one. The transport is moved into the client, which owns it from then on.
Task<std::shared_ptr<Client>> connect(HttpConfig config) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto transport = std::make_unique<HttpTransport>(ex, shared_client(), std::move(config));
  auto connecting = Client::connect(ex, std::move(transport), kIdentity, CancellationToken(), kLimit);
  co_return co_await std::move(connecting);
}

// Copies the request's id into the answer, because the client accepts a response only under the id
// it is waiting for.
Json result_for(const Json& request, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}

// A streamable-HTTP server: JSON for the handshake, an event stream (with
// a priming event without data) for everything else; 202 for notifications.
ScriptedResponse fake_mcp(const RecordedRequest& r) {
  if (r.method == "DELETE") return ScriptedResponse::text(200, "");
  Json msg = parse_json(r.body);
  // A message without an id is a notification and gets no result. This check comes before the
  // method is read, so notifications/initialized ends here.
  if (!msg.contains("id")) return ScriptedResponse::text(202, "");
  const std::string method = msg["method"];
  if (method == "initialize") {
    Json answer = result_for(msg, {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", Json::object()},
                                   {"serverInfo", {{"name", "fake"}, {"version", "1"}}}});
    return ScriptedResponse::json(200, to_compact(answer)).header("Mcp-Session-Id", "session-1");
  }
  // initialize has returned above, since the client learns the session id only from that answer's
  // header. Any later request with an id must carry it.
  if (r.header("mcp-session-id") != "session-1") return ScriptedResponse::text(400, "no session");
  if (method == "tools/list") {
    Json answer = result_for(msg, {{"tools", Json::array({{{"name", "echo"}, {"inputSchema", Json::object()}}})}});
    // The client has to read past the first event and not take its empty data for a broken answer;
    // the result is in the second.
    return ScriptedResponse::sse({"id: 1\ndata: \n\n", "event: message\ndata: " + to_compact(answer) + "\n\n"})
        .header("Cache-Control", "no-cache");
  }
  Json answer = result_for(msg, {{"content", Json::array({{{"type", "text"}, {"text", r.body}}})}});
  return ScriptedResponse::json(200, to_compact(answer));
}

TEST(McpHttp, EverythingServerOverStreamableHttp) {
  tavrin_test::EverythingHttpServer server;
  // The config fields are the URL, extra headers, a fixed bearer token and an authorization state
  // that can renew tokens.
  auto c = run(connect({server.url(), {}, std::nullopt, nullptr}));
  EXPECT_EQ(c->server().protocol_version, "2025-11-25");
  EXPECT_TRUE(c->server().instructions);
  auto tools = run(c->list_all_tools(CancellationToken(), kLimit));
  bool echo = false;
  for (const auto& t : tools) echo = echo || t.name == "echo";
  EXPECT_TRUE(echo);
  auto r = run(c->call_tool("echo", Json{{"message", "over http"}}, CancellationToken(), kLimit));
  EXPECT_EQ(r.content.at(0).at("text"), "Echo: over http");
}

TEST(McpHttp, HeadersSessionAndRevisionOnEveryRequestThenDelete) {
  TestHttpServer server;
  server.on("/mcp", fake_mcp);
  auto c = run(connect({server.url("/mcp"), {{"X-Team", "blue"}}, std::string("tok-1"), nullptr}));
  EXPECT_EQ(c->server().protocol_version, "2025-06-18");
  auto tools = run(c->list_all_tools(CancellationToken(), kLimit));
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].name, "echo");
  // Dropping the client ends the session with a DELETE. It can reach the server after reset
  // returns, so the test waits for the fourth request before reading the list.
  c.reset();
  ASSERT_TRUE(server.wait_for_requests(4));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);  // initialize, initialized, tools/list, DELETE
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("x-team"), "blue");
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1");
  }
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
  // The session id and the revision both come from the initialize answer, so the first request can
  // carry neither. By tools/list, at index 2, both are sent, with the revision the server chose.
  EXPECT_EQ(requests[0].header("mcp-session-id"), std::nullopt);
  EXPECT_EQ(requests[0].header("mcp-protocol-version"), std::nullopt);
  EXPECT_EQ(requests[2].header("mcp-session-id"), "session-1");
  EXPECT_EQ(requests[2].header("mcp-protocol-version"), "2025-06-18");
  EXPECT_EQ(requests[3].method, "DELETE");
  EXPECT_EQ(requests[3].header("mcp-session-id"), "session-1");
}

TEST(McpHttp, RefusedHeadersAndTokens) {
  auto ex = tavrin_test::runtime().executor();
  struct Case {
    HttpConfig config;
    const char* text;
  };
  Case cases[] = {
      {{"http://127.0.0.1:1/mcp", {{"Bad Name", "v"}}, std::nullopt, nullptr}, "invalid HTTP header name"},
      {{"http://127.0.0.1:1/mcp", {{"X-A", "line\nbreak"}}, std::nullopt, nullptr}, "failed to parse header value"},
      {{"http://127.0.0.1:1/mcp", {{"X-A", "del\x7f"}}, std::nullopt, nullptr}, "failed to parse header value"},
      {{"http://127.0.0.1:1/mcp", {}, std::string("tok\r\nX-Evil: 1"), nullptr}, "the token is not a valid header value"},
  };
  // The constructor itself refuses these values, so no connection is tried and nothing needs to
  // listen on port 1. A line break is refused because it would end the header and begin another.
  for (auto& c : cases) {
    try {
      HttpTransport t(ex, shared_client(), c.config);
      ADD_FAILURE() << c.text;
    } catch (const McpError& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  // Tab, space and the last printable character, ~ (7e), are accepted; the next code, 7f, is
  // refused above.
  EXPECT_TRUE(valid_header_value("tab\there ~"));
}

TEST(McpHttp, ErrorStatusesAndAnExpiredSession) {
  TestHttpServer server;
  server.on("/unauthorized", ScriptedResponse::text(401, "no"));
  try {
    run(connect({server.url("/unauthorized"), {}, std::nullopt, nullptr}));
    ADD_FAILURE();
  } catch (const McpError& e) {
    EXPECT_EQ(std::string(e.what()), "the server answered 401 Unauthorized");
  }

  // Set by the test while the server's handler reads it, hence atomic. It stays false during the
  // handshake so that a session exists to expire.
  std::atomic<bool> expired{false};
  server.on("/mcp", [&](const RecordedRequest& r) {
    if (expired && r.header("mcp-session-id")) return ScriptedResponse::text(404, "gone");
    return fake_mcp(r);
  });
  auto c = run(connect({server.url("/mcp"), {}, std::nullopt, nullptr}));
  expired = true;
  EXPECT_THROW(run(c->list_tools(std::nullopt, CancellationToken(), kLimit)), McpError);
  // A 404 for a known session does more than fail the call: it closes the client.
  EXPECT_TRUE(c->closed());
}

TEST(McpHttp, CancelledWhileTheServerThinks) {
  TestHttpServer server;
  server.on("/mcp", [](const RecordedRequest& r) {
    if (r.body.find("tools/call") != std::string::npos) {
      ScriptedResponse stall;
      // The request is received but no status line follows, and the call has no time limit, so
      // only the cancellation can end it.
      stall.stall_before_head = true;
      return stall;
    }
    return fake_mcp(r);
  });
  auto c = run(connect({server.url("/mcp"), {}, std::nullopt, nullptr}));
  CancellationToken token;
  std::thread canceller([&] {
    // The third request is the tools/call itself. Waiting for it makes sure the cancellation meets
    // a call already in flight.
    server.wait_for_requests(3);
    token.cancel();
  });
  EXPECT_THROW(run(c->call_tool("slow", Json::object(), token, std::nullopt)), Cancelled);
  canceller.join();
  // The server hears of it.
  ASSERT_TRUE(server.wait_for_requests(4));
  EXPECT_NE(server.requests()[3].body.find("notifications/cancelled"), std::string::npos);
}

TEST(McpHttp, A401RenewsTheTokenOnceThroughTheAuthorizationState) {
  TestHttpServer server;
  std::atomic<int> token_requests{0};
  server.on("/token", [&](const RecordedRequest&) {
    ++token_requests;
    return ScriptedResponse::json(200, R"({"access_token":"fresh","token_type":"Bearer","expires_in":3600})");
  });
  server.on("/mcp", [](const RecordedRequest& r) {
    if (r.header("authorization") != "Bearer fresh") return ScriptedResponse::text(401, "stale");
    return fake_mcp(r);
  });
  Discovery d;
  d.metadata.authorization_endpoint = server.url("/authorize");
  d.metadata.token_endpoint = server.url("/token");
  auto auth = std::make_shared<AuthState>(shared_client(), server.url("/mcp"), d);
  // These tokens carry no expires_in, so only the server's 401 shows that the access token is
  // stale.
  auth->set_credentials("client-1", Json{{"access_token", "stale"}, {"token_type", "bearer"}, {"refresh_token", "r1"}});
  auto c = run(connect({server.url("/mcp"), {}, std::nullopt, auth}));
  // The 401 on initialize leads to one refresh and a repeat with the new token; the notification
  // after it already uses fresh and needs no refresh of its own.
  EXPECT_EQ(token_requests.load(), 1);
  EXPECT_EQ(auth->current_token(), "fresh");
  EXPECT_EQ(auth->credentials().tokens->at("refresh_token"), "r1");  // kept: the answer named none
}

}  // namespace

namespace {

TEST(McpHttp, AnExchangeWithoutTheAnswerFailsTheRequest) {
  // Three exchanges that end without a usable answer: an empty 202, a stream with an empty event
  // and one that is not JSON, and a valid response under id 999, which no call is waiting for.
  for (auto answer : {ScriptedResponse::text(202, ""), ScriptedResponse::sse({"data: \n\n", "data: not json\n\n"}),
                      ScriptedResponse::json(200, R"({"jsonrpc":"2.0","id":999,"result":{}})")}) {
    TestHttpServer server;
    server.on("/mcp", [answer](const RecordedRequest& r) {
      if (r.body.find("tools/list") != std::string::npos) return answer;
      return fake_mcp(r);
    });
    auto c = run(connect({server.url("/mcp"), {}, std::nullopt, nullptr}));
    try {
      // There is no time limit here, so the failure has to come from the end of the exchange;
      // otherwise this call would wait forever.
      run(c->list_tools(std::nullopt, CancellationToken(), std::nullopt));
      ADD_FAILURE();
    } catch (const McpError& e) {
      EXPECT_EQ(std::string(e.what()), "the server did not answer the request");
    }
  }
}

}  // namespace
