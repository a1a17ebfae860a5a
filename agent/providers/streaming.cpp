/*
 * Carries a streamed reply from a prepared request to assistant events on a channel. start_reply
 * settles the body and the key, then spawns the runner on the shared task group; run_sse_exchange
 * sends the request, parses the body as server-sent events and passes them one at a time to a
 * handler. Retries cover only the time up to a successful response head: once Start is sent, a
 * broken body ends the reply. The JSON lookups tolerate absent or mistyped members by returning
 * null or nothing.
 */
#include "agent/providers/streaming.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/retry.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::providers {

namespace http = tavrin_platform::http;
using provider::AssistantEvent;
using tavrin_platform::Task;

bool is_blank(std::string_view s) { return tavrin_platform::unicode::trim(s).empty(); }

// The result points into `j`, so it is valid only while `j` lives and is not modified.
const Json* member(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  return it == j.end() ? nullptr : &*it;
}

const std::string* string_member(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

// Walks one key per level and gives up at the first one missing. A final 12 or 12.0 gives 12,
// while -1, 12.5 and "12" give nothing; an empty path reads `j` itself.
std::optional<std::uint64_t> count(const Json& j, std::initializer_list<const char*> path) {
  const Json* cur = &j;
  for (const char* key : path) {
    cur = member(*cur, key);
    if (!cur) return std::nullopt;
  }
  if (cur->is_number_unsigned()) return cur->get<std::uint64_t>();
  if (cur->is_number_integer()) {
    const auto v = cur->get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (cur->is_number_float()) {
    const double d = cur->get<double>();
    // The bounds come before the cast because converting a double outside the 64-bit range is
    // undefined; 1.8e19 lies just below 2^64, and NaN fails the first comparison. Casting back
    // exposes a fraction: 12.5 becomes 12 and no longer compares equal.
    if (d >= 0 && d < 1.8e19 && d == static_cast<double>(static_cast<std::uint64_t>(d)))
      return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

Task<void> send_event(tavrin_platform::Sender<AssistantEvent>& tx, AssistantEvent e) {
  (void)co_await tx.send(std::move(e));
}

Task<SseStep> send_step(tavrin_platform::Sender<AssistantEvent>& tx, StreamStep step) {
  for (auto& e : step.events) co_await send_event(tx, std::move(e));
  co_return step.stop ? SseStep::Stop : SseStep::Continue;
}

tavrin_platform::TaskGroup& stream_tasks() {
  static tavrin_platform::TaskGroup& group = *new tavrin_platform::TaskGroup("provider streams");
  return group;
}

Task<provider::AssistantStream> start_reply(ReplyTask task, ReplyRunner run, const char* what) {
  auto ch = tavrin_platform::channel<AssistantEvent>(provider::kStreamCapacity);
  // The hook gets the body by reference before the task is moved into the runner, so its edits are
  // what the runner receives.
  if (task.options.hooks) task.options.hooks->on_request(task.body);
  task.key = co_await task.options.api_key(std::move(task.key));
  task.tx = std::move(ch.first);
  stream_tasks().spawn(co_await boost::asio::this_coro::executor, run(std::move(task)), what);
  co_return provider::channel_stream(std::move(ch.second));
}

http::Request sse_request(const SseExchange& a, const request::HeaderList& extra) {
  http::Request req;
  req.method = "POST";
  req.url = a.url;
  req.headers = a.headers;
  for (const auto& h : extra) req.header(h.first, h.second);
  req.header("Content-Type", "application/json");
  if (a.options.timeout) req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*a.options.timeout);
  // A redirect would carry the key to another host: a 3xx is a failure.
  req.max_redirects = 0;
  req.body = a.body;
  return req;
}

Task<SseEnd> run_sse_exchange(SseExchange a, tavrin_platform::Sender<AssistantEvent>& tx,
                              const SseHandler& on_event) {
  auto extra = a.options.request_headers();
  if (!extra.ok()) {
    AssistantEvent e = AssistantEvent::error(extra.error());
    co_await send_event(tx, std::move(e));
    co_return SseEnd::Failed;
  }
  // Captures by reference are enough: `a` and `extra` live in this coroutine's frame, which stays
  // suspended while the attempts run.
  auto build = [&] { return sse_request(a, extra.value()); };
  auto sent = co_await retry::send_with_retry(*a.client, build, a.cancel, a.max_retries, a.max_retry_delay_ms);
  if (!sent.ok()) {
    const auto& f = sent.error();
    AssistantEvent e = f.is_aborted() ? AssistantEvent::aborted(f.message()) : AssistantEvent::error(f.message());
    co_await send_event(tx, std::move(e));
    co_return SseEnd::Failed;
  }
  http::Response response = std::move(sent).value();
  a.options.report(static_cast<std::uint16_t>(response.status()), response.headers());
  co_await send_event(tx, provider::event::Start{});

  tavrin_platform::sse::SseParser parser;
  for (;;) {
    std::optional<std::string> bytes;
    // The failure is kept for after the handler because co_await is not allowed inside a catch
    // block.
    std::optional<AssistantEvent> failed;
    try {
      // The request's token governs the body too: a fired token ends the
      // read with Cancelled.
      bytes = co_await response.next_chunk();
    } catch (const http::HttpError& e) {
      if (e.kind() == http::ErrorKind::Cancelled || a.cancel.is_cancelled())
        failed = AssistantEvent::aborted();
      else
        failed = AssistantEvent::error(fmt::format("Stream failed: {}", e.what()));
    }
    // The token can also fire while a read succeeds or the body ends; without this check a
    // cancelled reply could be reported as BodyEnded.
    if (!failed && a.cancel.is_cancelled()) failed = AssistantEvent::aborted();
    if (failed) {
      co_await send_event(tx, std::move(*failed));
      co_return SseEnd::Failed;
    }
    if (!bytes) co_return SseEnd::BodyEnded;
    // The parser outlives the loop's turns because a chunk may end in the middle of an event.
    for (const auto& ev : parser.push(*bytes)) {
      const SseStep step = co_await on_event(ev);
      if (step == SseStep::Stop) co_return SseEnd::Stopped;
    }
  }
}

}  // namespace tavrin_agent::providers
