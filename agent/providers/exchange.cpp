/*
 * Builds the JSON POST for a reply, sends it with retries and reads the body one chunk at a time.
 * send_reply_request yields a response whose body is still unread, and the caller then calls
 * next_body_step until it reports the end or a failure. A failed send goes to the event channel
 * here, while a failed read is returned in the step for the caller to pass on.
 */
#include "agent/providers/exchange.hpp"

#include <fmt/format.h>

namespace tavrin_agent::providers::exchange {

namespace http = tavrin_platform::http;
using provider::AssistantEvent;

http::Request json_post(std::string url, const http::Headers& head, const request::HeaderList& extra,
                        const request::RequestOptions& options, std::string body) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  for (const auto& h : head) req.header(h.first, h.second);
  for (const auto& h : extra) req.header(h.first, h.second);
  req.header("Content-Type", "application/json");
  // The cast rounds toward zero, so any part of the limit below a millisecond is lost.
  if (options.timeout) req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*options.timeout);
  req.body = std::move(body);
  return req;
}

Task<std::optional<http::Response>> send_reply_request(http::Client& client, retry::RequestBuilder build,
                                                       CancellationToken cancel, std::uint32_t max_retries,
                                                       std::uint64_t max_retry_delay_ms,
                                                       const request::RequestOptions& options, EventSender& tx) {
  auto sent = co_await retry::send_with_retry(client, std::move(build), std::move(cancel), max_retries,
                                              max_retry_delay_ms);
  if (!sent.ok()) {
    const auto& f = sent.error();
    AssistantEvent e = f.is_aborted() ? AssistantEvent::aborted(f.message()) : AssistantEvent::error(f.message());
    (void)co_await tx.send(std::move(e));
    co_return std::nullopt;
  }
  http::Response response = std::move(sent).value();
  // Reported before the body is read, so the hooks get the status and headers even if the stream
  // breaks later.
  options.report(static_cast<std::uint16_t>(response.status()), response.headers());
  co_return std::optional<http::Response>(std::move(response));
}

Task<BodyStep> next_body_step(http::Response& response, const CancellationToken& cancel) {
  BodyStep step;
  try {
    // The request's token governs the body too: a fired token ends the
    // read with Cancelled.
    step.chunk = co_await response.next_chunk();
  } catch (const http::HttpError& e) {
    // The token is checked as well as the error kind, so a transfer that breaks with some other
    // error after cancellation still ends as aborted.
    if (e.kind() == http::ErrorKind::Cancelled || cancel.is_cancelled())
      step.failure = AssistantEvent::aborted();
    else
      step.failure = AssistantEvent::error(fmt::format("Stream failed: {}", e.what()));
    step.chunk.reset();
    co_return step;
  }
  // A chunk that arrives as the token fires is dropped, so the reader gets the abort and no
  // further text.
  if (cancel.is_cancelled()) {
    step.chunk.reset();
    step.failure = AssistantEvent::aborted();
  }
  co_return step;
}

}  // namespace tavrin_agent::providers::exchange
