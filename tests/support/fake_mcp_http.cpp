/*
 * Plays an MCP server over HTTP with two listed tools, for exercising a client's token and session
 * handling. A request passes the checks in a fixed order: bearer token, HTTP method, notification
 * or not, handshake, session id, and last the JSON-RPC method. Token and session number sit behind
 * a mutex, so a test can change them between requests.
 */
#include "support/fake_mcp_http.hpp"

#include "platform/json.hpp"

namespace tavrin_test {

using tavrin_platform::Json;

namespace {
Json result_for(const Json& request, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", request["id"]}, {"result", std::move(result)}};
}
}  // namespace

// With nullopt the authorization check is off and requests pass without a token.
void FakeMcpHttp::accept_token(std::optional<std::string> token) {
  std::lock_guard g(mu_);
  token_ = std::move(token);
}

void FakeMcpHttp::end_session() {
  std::lock_guard g(mu_);
  // The id handed out earlier goes stale: once "session-1" becomes "session-2", the client must
  // initialize again.
  ++session_;
}

TestHttpServer::Handler FakeMcpHttp::handler() {
  // A weak reference, so the handler does not keep the fake alive. The object must be owned by a
  // shared_ptr, or each request gets the 503.
  std::weak_ptr<FakeMcpHttp> self = weak_from_this();
  return [self](const RecordedRequest& r) {
    auto me = self.lock();
    return me ? me->answer(r) : ScriptedResponse::text(503, "gone");
  };
}

ScriptedResponse FakeMcpHttp::answer(const RecordedRequest& r) {
  std::optional<std::string> token;
  std::string session;
  {
    std::lock_guard g(mu_);
    token = token_;
    session = "session-" + std::to_string(session_);
  }
  if (token && r.header("authorization") != "Bearer " + *token) {
    std::string challenge = "Bearer error=\"invalid_token\"";
    if (resource_metadata) challenge += ", resource_metadata=\"" + *resource_metadata + "\"";
    if (challenge_scope) challenge += ", scope=\"" + *challenge_scope + "\"";
    return ScriptedResponse::json(401, R"({"error":"invalid_token"})").header("WWW-Authenticate", challenge);
  }
  if (r.method == "GET") return ScriptedResponse::text(405, "");
  if (r.method == "DELETE") return ScriptedResponse::text(200, "");
  Json msg = tavrin_platform::parse_json(r.body);
  // A message without an id is a notification and gets no JSON-RPC answer. It returns ahead of the
  // session check, so a stale session goes unnoticed here.
  if (!msg.contains("id")) return ScriptedResponse::text(202, "");
  const std::string method = msg["method"];
  // Handled before the session check because the client learns its id from this reply's header.
  if (method == "initialize") {
    ++handshakes_;
    Json answer = result_for(msg, {{"protocolVersion", "2025-06-18"},
                                   {"capabilities", {{"tools", Json::object()}}},
                                   {"serverInfo", {{"name", "fake-http"}, {"version", "1"}}},
                                   {"instructions", "fake http server"}});
    return ScriptedResponse::json(200, answer.dump()).header("Mcp-Session-Id", session);
  }
  // Placed after the handshake, so initialize succeeds and later requests fail.
  if (refuse_sessions) return ScriptedResponse::text(400, "Bad Request: No valid session ID provided");
  if (r.header("mcp-session-id") != session) return ScriptedResponse::text(stale_status, "no such session");
  if (method == "tools/list") {
    Json tools = Json::array({{{"name", "echo"}, {"inputSchema", {{"type", "object"}}}},
                              {{"name", "secret_admin"}, {"inputSchema", {{"type", "object"}}}}});
    Json answer = result_for(msg, {{"tools", tools}});
    // The first event has empty data, so the client has to pass over it to reach the answer.
    return ScriptedResponse::sse({"id: 1\ndata: \n\n", "event: message\ndata: " + answer.dump() + "\n\n"});
  }
  if (method == "tools/call") {
    std::string text = "Echo: ";
    if (msg["params"].contains("arguments") && msg["params"]["arguments"].contains("text"))
      text += msg["params"]["arguments"]["text"].get<std::string>();
    return ScriptedResponse::json(200, result_for(msg, {{"content", Json::array({{{"type", "text"}, {"text", text}}})}}).dump());
  }
  // An unknown method is a JSON-RPC error, carried by a successful HTTP status.
  return ScriptedResponse::json(200, Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"error", {{"code", -32601}, {"message", "Method not found"}}}}.dump());
}

}  // namespace tavrin_test
