/*
 * Carries JSON-RPC messages to a server as HTTP POSTs and hands what comes back, a JSON body or a
 * stream of events, to the callbacks given to `start`. A send reads its own response, so an answer
 * has been handed over by the time the send completes. The session id and the protocol version are
 * learned along the way and added to later requests. Closing stops delivery, asks the server to
 * end a session it had assigned, and reports the end to the owner.
 */
#include "platform/mcp/http_transport.hpp"

#include <mutex>
#include <utility>

#include "platform/log.hpp"
#include "platform/mcp/framing.hpp"
#include "platform/mcp/oauth.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"

namespace tavrin_platform::mcp {

namespace {
constexpr std::string_view kHttpLog = "tavrin::plugins::mcp";

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast matters because std::tolower is undefined for negative values, which bytes from 0x80
  // up become where char is signed.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

bool valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                           std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool valid_header_value(std::string_view value) {
  // Reading the bytes as unsigned lets those from 0x80 up pass; as signed chars they would be
  // negative and fail the test against 0x20. Refusing CR and LF keeps a value from starting
  // another header line.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

// What the transport shares with its coroutines. They hold it by shared_ptr, so a session end
// still being sent keeps it alive after the transport is gone. The executor, client and config are
// set in the constructor and read without a lock.
struct HttpTransport::Shared {
  Executor ex;
  std::shared_ptr<http::Client> client;
  HttpConfig config;

  // Guards the session id, the answered flag, the protocol version and `closed`; `hooks` has a
  // lock of its own. It is released before any co_await.
  std::mutex mu;
  std::optional<std::string> session_id;
  // Whether the server has answered a request on this session: only then
  // does a 400 say that it forgot the session rather than refused the
  // request.
  bool session_answered = false;
  // Empty until the handshake has settled it, so requests sent before then go without the
  // MCP-Protocol-Version header.
  std::optional<std::string> protocol_version;
  bool closed = false;
  TransportHooks hooks;
  // The end of the session, sent at close.
  TaskGroup tasks{"MCP HTTP session"};

  http::Request base_request(std::string method) {
    http::Request r;
    r.method = std::move(method);
    r.url = config.url;
    for (const auto& h : config.headers) r.headers.push_back(h);
    std::lock_guard g(mu);
    if (session_id) r.header("Mcp-Session-Id", *session_id);
    if (protocol_version) r.header("MCP-Protocol-Version", *protocol_version);
    return r;
  }
};

namespace {

// Reads an event stream, handing every message over, until it ends or the
// answer to `id` has arrived; true when it has.
Task<bool> read_events(HttpTransport::Shared& sh, http::Response& response, const Json& id) {
  EventMessages reader;
  for (;;) {
    auto next = response.next_chunk();
    auto chunk = co_await std::move(next);
    if (!chunk) co_return false;
    bool done = false;
    for (auto& message : reader.push(*chunk)) {
      // Only marks the answer as seen, so messages that follow it in the same chunk are still
      // handed over. The test has to come before the move below empties the message.
      if (!id.is_null() && answers(message, id)) done = true;
      sh.hooks.hand_over(std::move(message));
    }
    if (done) {
      // A server may hold the stream open after answering, and waiting for its end would hold up
      // the request.
      response.abort();
      co_return true;
    }
  }
}

// Tells the server that the session is over. Nobody waits for the outcome as an answer, so the
// status is ignored and a failure is only logged.
Task<void> end_session(std::shared_ptr<HttpTransport::Shared> sh) {
  auto request = sh->base_request("DELETE");
  if (sh->config.auth) {
    if (auto t = sh->config.auth->current_token()) request.header("Authorization", "Bearer " + *t);
  } else if (sh->config.bearer) {
    request.header("Authorization", "Bearer " + *sh->config.bearer);
  }
  try {
    auto sending = sh->client->send(std::move(request), CancellationToken());
    http::Response response = co_await std::move(sending);
    (void)response;
  } catch (const std::exception& e) {
    log::debug(kHttpLog, "could not end an MCP session", {{"error", e.what()}});
  }
}

}  // namespace

HttpTransport::HttpTransport(Executor ex, std::shared_ptr<http::Client> client, HttpConfig config)
    : shared_(std::make_shared<Shared>()) {
  // Headers and the fixed token are checked once here, so `base_request` can copy the headers
  // unchecked. The errors leave out the offending text, which may be a secret.
  for (const auto& [name, value] : config.headers) {
    if (!valid_header_name(name)) throw McpError("invalid HTTP header name");
    if (!valid_header_value(value)) throw McpError("failed to parse header value");
  }
  if (config.bearer && !valid_header_value(*config.bearer)) throw McpError("the token is not a valid header value");
  shared_->ex = std::move(ex);
  shared_->client = std::move(client);
  shared_->config = std::move(config);
}

HttpTransport::~HttpTransport() { close(); }

void HttpTransport::start(Deliver deliver, Closed closed) {
  shared_->hooks.set(std::move(deliver), std::move(closed));
}

void HttpTransport::set_protocol_version(std::string version) {
  std::lock_guard g(shared_->mu);
  shared_->protocol_version = std::move(version);
}

std::optional<std::string> HttpTransport::session_id() const {
  std::lock_guard g(shared_->mu);
  return shared_->session_id;
}

Task<void> HttpTransport::send(Json message, CancellationToken token) {
  auto sh = shared_;
  {
    std::lock_guard g(sh->mu);
    if (sh->closed || sh->hooks.ended()) throw McpError("the connection was closed");
  }
  // Null for a notification or a reply to the server. Below, a null id means that no answer is
  // expected and that an exchange without one is a success.
  const Json id = message.contains("method") && message.contains("id") ? message["id"] : Json();
  // Serialized once and copied into the request on every attempt, so a retry after a 401 sends the
  // same bytes.
  std::string body = to_compact(message);
  if (body.size() > kMaxMessageBytes) throw McpError("the message is larger than 64 MiB");
  // Runs at most twice. A 401 on attempt 0 renews the token and goes round again; a 401 on attempt
  // 1 falls through to the status check and is thrown as an error.
  for (int attempt = 0;; ++attempt) {
    // Noted before sending, because the response itself may assign the session id.
    const bool with_session = session_id().has_value();
    auto request = sh->base_request("POST");
    request.header("Content-Type", "application/json");
    request.header("Accept", "application/json, text/event-stream");
    std::string used_token;
    if (sh->config.auth) {
      try {
        auto signing = sh->config.auth->bearer(token);
        used_token = co_await std::move(signing);
      } catch (const AuthError& e) {
        throw McpError(e.what());
      }
    } else if (sh->config.bearer) {
      used_token = *sh->config.bearer;
    }
    if (!used_token.empty()) {
      // A token from `auth` may change between requests, so the constructor could not check it.
      if (!valid_header_value(used_token)) throw McpError("the token is not a valid header value");
      request.header("Authorization", "Bearer " + used_token);
    }
    request.body = body;
    std::optional<http::Response> response;
    try {
      auto sending = sh->client->send(std::move(request), token);
      response.emplace(co_await std::move(sending));
    } catch (const http::HttpError& e) {
      // Callers know only Cancelled and McpError, so the HTTP client's own errors are translated
      // here and again around the reading of the body.
      if (e.kind() == http::ErrorKind::Cancelled) throw Cancelled();
      throw McpError(e.what());
    }
    const int status = response->status();
    if (status == 401 && sh->config.auth && attempt == 0) {
      try {
        // The rejected token is passed along so that the renewal knows which one the server
        // refused.
        auto renewing = sh->config.auth->renew_after_rejection(used_token, token);
        co_await std::move(renewing);
      } catch (const AuthError& e) {
        throw McpError(std::string("the server answered 401 Unauthorized; ") + e.what());
      }
      continue;
    }
    // A server that restarted answers the old session id with 404, or (as
    // some do) with 400. A 400 on a session that never answered is the
    // request refused, and stays an error of that request.
    bool answered_before = false;
    {
      std::lock_guard g(sh->mu);
      answered_before = sh->session_answered;
    }
    if (with_session && (status == 404 || (status == 400 && answered_before))) {
      const std::string why =
          "the server ended the session (" + http::status_line(status) + ")";
      // Ends the whole connection and not just this request: the report fails the session's other
      // waiting requests, and later sends are refused because `hooks.ended()` is now true.
      sh->hooks.report_end(why);
      throw McpError(why);
    }
    if (status < 200 || status > 299) {
      throw McpError("the server answered " + http::status_line(status));
    }
    // The handshake request goes out without a session id, so its success does not count. The flag
    // is first set by a later request that carried the id and got a 2xx status.
    if (with_session && !id.is_null()) {
      std::lock_guard g(sh->mu);
      sh->session_answered = true;
    }
    if (auto sid = response->header("mcp-session-id")) {
      // The id goes back to the server as a header value on later requests, so it must pass the
      // same check as the configured headers.
      if (!valid_header_value(*sid)) throw McpError("the server sent an unusable session id");
      std::lock_guard g(sh->mu);
      sh->session_id = *sid;
    }
    // A request whose exchange ends without its answer would wait for ever.
    const char* unanswered = "the server did not answer the request";
    if (status == 202 || status == 204) {
      if (!id.is_null()) throw McpError(unanswered);
      co_return;
    }
    const std::string type = lower(response->header("content-type").value_or(""));
    try {
      // Comparing only the start of the type accepts parameters after it, as in "application/json;
      // charset=utf-8".
      if (type.rfind("text/event-stream", 0) == 0) {
        const bool answered = co_await read_events(*sh, *response, id);
        if (!answered && !id.is_null()) throw McpError(unanswered);
      } else if (type.rfind("application/json", 0) == 0) {
        auto reading = response->read_all(kMaxMessageBytes);
        std::string text = co_await std::move(reading);
        // An empty body becomes null, which is not handed over. That is fine for a notification,
        // but a request then fails as unanswered.
        Json answer = text.empty() ? Json() : try_parse_json(text);
        if (answer.is_discarded()) throw McpError("the server sent an answer that is not JSON");
        // Worked out before the hand-over, which moves the answer away.
        const bool answered = id.is_null() || answers(answer, id);
        if (!answer.is_null()) sh->hooks.hand_over(std::move(answer));
        if (!answered) throw McpError(unanswered);
      } else if (!id.is_null()) {
        throw McpError("the server answered with neither JSON nor an event stream");
      }
    } catch (const http::HttpError& e) {
      if (e.kind() == http::ErrorKind::Cancelled) throw Cancelled();
      if (e.kind() == http::ErrorKind::BodyTooLarge) throw McpError("the server sent a message larger than 64 MiB");
      throw McpError(e.what());
    }
    co_return;
  }
}

void HttpTransport::close() {
  auto sh = shared_;
  bool had_session = false;
  {
    std::lock_guard g(sh->mu);
    if (sh->closed) return;
    sh->closed = true;
    // When the server has already ended the session there is nothing left to delete, so no DELETE
    // is sent.
    had_session = sh->session_id.has_value() && !sh->hooks.ended();
  }
  // Delivery stops first, so a response still being read can no longer start a callback. The
  // report at the end does nothing if an end was reported before.
  sh->hooks.stop_delivering();
  if (had_session) sh->tasks.spawn(sh->ex, end_session(sh), "MCP session end");
  sh->hooks.report_end("the connection was closed");
}

Task<bool> HttpTransport::finish(Clock::duration bound) {
  auto sh = shared_;
  close();
  // False when the DELETE spawned by `close` is still running after `bound`.
  co_return co_await sh->tasks.join(bound);
}

}  // namespace tavrin_platform::mcp
