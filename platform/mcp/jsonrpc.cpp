/*
 * Runs a JSON-RPC session over a transport. A request stores a one-shot sender under a fresh id,
 * sends its message and waits until the delivery callback passes the matching answer to that
 * sender. The state is shared by running coroutines, while the transport's callbacks refer to it
 * only weakly. One mutex guards the id counter, the waiting requests and the closed flag, and it
 * is released before a waiter is woken or a callback runs. When the connection ends, the waiting
 * senders are dropped and their requests fail with the recorded reason.
 */
#include "platform/mcp/jsonrpc.hpp"

#include <map>
#include <mutex>
#include <utility>

#include "platform/channel.hpp"
#include "platform/log.hpp"
#include "platform/mcp/framing.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"

namespace tavrin_platform::mcp {

namespace {
constexpr std::string_view kLog = "tavrin::plugins::mcp";
}

struct Session::State {
  Executor ex;
  std::unique_ptr<Transport> transport;
  OnNotification on_notification;

  mutable std::mutex mu;
  std::int64_t next_id = 1;
  // Requests still waiting, by id. An entry is taken out by its answer, by `forget` or by `end`,
  // whichever comes first.
  std::map<std::int64_t, OneShotSender<Json>> pending;
  bool closed = false;
  std::string reason;
  // Replies and cancellation notices on their way; a close cancels them.
  TaskGroup sends{"MCP session"};

  std::string reason_text() const {
    std::lock_guard g(mu);
    return reason.empty() ? std::string("the connection was closed") : reason;
  }

  // Fails every waiting request by dropping its sender.
  void end(std::string why) {
    // Lives outside the locked block so that the senders are destroyed after the mutex is
    // released; a request woken by that takes the same mutex to read the reason. The first reason
    // given is kept, since later calls return early.
    std::map<std::int64_t, OneShotSender<Json>> dropped;
    {
      std::lock_guard g(mu);
      if (closed) return;
      closed = true;
      reason = std::move(why);
      dropped.swap(pending);
    }
  }

  void forget(std::int64_t id) {
    // Declared before the guard, so it is destroyed after the guard has unlocked.
    OneShotSender<Json> dropped;
    std::lock_guard g(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    dropped = std::move(it->second);
    pending.erase(it);
  }
};

namespace {

Task<void> send_quietly(std::shared_ptr<Session::State> st, Json message) {
  try {
    // Uses a fresh token because a cancellation notice is sent after the request's own token may
    // have fired.
    co_await st->transport->send(std::move(message), CancellationToken());
  } catch (const std::exception& e) {
    log::debug(kLog, "could not send a message to an MCP server", {{"error", e.what()}});
  }
}

void answer_server_request(const std::shared_ptr<Session::State>& st, const Json& message) {
  Json reply = {{"jsonrpc", "2.0"}, {"id", message["id"]}};
  if (message["method"] == "ping") {
    reply["result"] = Json::object();
  } else {
    reply["error"] = {{"code", kMethodNotFound}, {"message", "Method not found"}};
  }
  // Sent as a background task because this runs inside the transport's delivery callback, which
  // must not block.
  st->sends.spawn(st->ex, send_quietly(st, std::move(reply)), "MCP reply");
}

void deliver_one(const std::shared_ptr<Session::State>& st, Json message) {
  if (!message.is_object()) return;
  auto method = message.find("method");
  // The method is looked at before the id: with an id it is a server request, without one a
  // notification. Only a message without a method is matched to a waiting request.
  if (method != message.end() && method->is_string()) {
    if (message.contains("id")) {
      answer_server_request(st, message);
    } else if (st->on_notification) {
      // Allocated once and not destroyed, so the reference stays valid even for a notification
      // that arrives during program exit.
      static const Json& kNoParams = *new Json(Json::object());
      auto params = message.find("params");
      st->on_notification(method->get<std::string>(), params == message.end() ? kNoParams : *params);
    }
    return;
  }
  auto id = message.find("id");
  // Requests are numbered with integers here, so an answer with any other kind of id cannot belong
  // to one.
  if (id == message.end() || !id->is_number_integer()) return;
  OneShotSender<Json> waiter;
  {
    std::lock_guard g(st->mu);
    auto it = st->pending.find(id->get<std::int64_t>());
    if (it == st->pending.end()) return;  // an answer nobody waits for any more
    waiter = std::move(it->second);
    st->pending.erase(it);
  }
  waiter.send(std::move(message));
}

Task<Json> exchange(std::shared_ptr<Session::State> st, Json message, OneShotReceiver<Json> answer,
                    CancellationToken token) {
  // The HTTP transport delivers the answer before its send completes, so the one-shot may already
  // be filled when it is awaited.
  co_await st->transport->send(std::move(message), token);
  auto reply = co_await answer.get();
  // No reply means the sender was dropped because the connection ended, and the state holds the
  // reason.
  if (!reply) throw McpError(st->reason_text());
  co_return answer_result(std::move(*reply));
}

}  // namespace

void TransportHooks::set(Transport::Deliver deliver, Transport::Closed closed) {
  std::lock_guard g(mu_);
  deliver_ = std::move(deliver);
  closed_ = std::move(closed);
}

void TransportHooks::hand_over(Json message) {
  Transport::Deliver d;
  {
    std::lock_guard g(mu_);
    // Copied under the lock and called outside it, so the callback may use these hooks again
    // without a deadlock.
    d = deliver_;
  }
  if (d) d(std::move(message));
}

void TransportHooks::report_end(std::string reason) {
  Transport::Closed cb;
  {
    std::lock_guard g(mu_);
    // Testing and setting the flag under one lock lets a single caller through when several notice
    // the end at once.
    if (ended_) return;
    ended_ = true;
    cb = closed_;
  }
  if (cb) cb(std::move(reason));
}

bool TransportHooks::ended() const {
  std::lock_guard g(mu_);
  return ended_;
}

void TransportHooks::stop_delivering() {
  std::lock_guard g(mu_);
  deliver_ = nullptr;
}

Session::Session(Executor ex, std::unique_ptr<Transport> transport, OnNotification on_notification)
    : state_(std::make_shared<State>()) {
  state_->ex = std::move(ex);
  state_->transport = std::move(transport);
  state_->on_notification = std::move(on_notification);
  // The state owns the transport, which holds these callbacks; a strong reference here would form
  // a cycle and keep both alive. `start` comes last because a message may arrive as soon as it is
  // called.
  std::weak_ptr<State> weak = state_;
  state_->transport->start(
      [weak](Json message) {
        auto st = weak.lock();
        if (!st) return;
        if (message.is_array()) {
          for (auto& m : message) deliver_one(st, std::move(m));
        } else {
          deliver_one(st, std::move(message));
        }
      },
      [weak](std::string reason) {
        if (auto st = weak.lock()) st->end(std::move(reason));
      });
}

Session::~Session() { close(); }

void Session::close() {
  // Ending the state first refuses new requests and fails the waiting ones with this reason. The
  // transport's own report of its end then finds the state closed and changes nothing.
  state_->end("the connection was closed");
  state_->sends.cancel();
  state_->transport->close();
}

Task<bool> Session::finish(Clock::duration bound) {
  auto st = state_;
  close();
  // The sends are awaited before the transport because they run through it.
  const bool sent = co_await st->sends.join(bound);
  const bool finished = co_await st->transport->finish(bound);
  co_return sent && finished;
}

Transport& Session::transport() { return *state_->transport; }

bool Session::closed() const {
  std::lock_guard g(state_->mu);
  return state_->closed;
}

std::string Session::close_reason() const { return state_->reason_text(); }

Task<Json> Session::request(std::string method, Json params, CancellationToken token,
                            std::optional<Clock::duration> limit) {
  auto st = state_;
  auto [tx, rx] = oneshot<Json>();
  std::int64_t id = 0;
  {
    std::lock_guard g(st->mu);
    // Checked under the same lock that registers the request. Otherwise `end` could empty the map
    // in between, and the new entry would wait with nobody left to drop it. Registering also comes
    // before sending, so a fast answer finds its waiter.
    if (st->closed) throw McpError(st->reason.empty() ? "the connection was closed" : st->reason);
    id = st->next_id++;
    st->pending.emplace(id, std::move(tx));
  }
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) message["params"] = std::move(params);

  // Two layers tell three endings apart: an empty outer value is a cancellation, an empty inner
  // value is a timeout, and both filled is the result.
  std::optional<std::optional<Json>> outcome;
  try {
    auto work = exchange(st, std::move(message), std::move(rx), token);
    if (limit) {
      auto timed = with_timeout(*limit, std::move(work));
      outcome = co_await or_cancel(token, std::move(timed));
    } else {
      auto result = co_await or_cancel(token, std::move(work));
      if (result) outcome.emplace(std::move(*result));
    }
  } catch (const Cancelled&) {
    // The transport noticed the token first; the server is told all the same.
    outcome.reset();
  } catch (...) {
    // The exchange itself failed, for instance with an error answer, so the entry is removed and
    // no cancellation notice is sent.
    st->forget(id);
    throw;
  }
  // After a timeout or a cancellation this makes a late answer find no waiter, and `deliver_one`
  // drops it.
  st->forget(id);
  if (outcome && *outcome) co_return std::move(**outcome);

  const bool cancelled = !outcome;
  Json notice = {{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"requestId", id}, {"reason", cancelled ? "cancelled" : "timed out"}}}};
  // Spawned rather than awaited, so the caller gets its exception without waiting for the notice
  // to go out.
  if (!closed()) st->sends.spawn(st->ex, send_quietly(st, std::move(notice)), "MCP cancellation");
  if (cancelled) throw Cancelled();
  throw TimedOut();
}

// A notification has no id, so nothing is registered and the call completes as soon as the
// transport has sent it.
Task<void> Session::notify(std::string method, Json params, CancellationToken token) {
  if (closed()) throw McpError(close_reason());
  Json message = {{"jsonrpc", "2.0"}, {"method", std::move(method)}};
  if (!params.is_null()) message["params"] = std::move(params);
  co_await state_->transport->send(std::move(message), token);
}

}  // namespace tavrin_platform::mcp
