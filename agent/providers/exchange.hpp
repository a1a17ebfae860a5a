// The HTTP side of one streamed reply, shared by the model clients: the
// JSON POST with the request options applied, the send with retries that
// turns a final failure into the reply's one error event, and the reading
// of the body chunk by chunk under the reply's cancellation token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/provider.hpp"
#include "agent/request.hpp"
#include "agent/retry.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::providers::exchange {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using EventSender = tavrin_platform::Sender<provider::AssistantEvent>;

// A POST of `body` (JSON text) to `url`: the client's own headers `head`
// first, then `extra` (the options' headers, see
// RequestOptions::request_headers), then the content type; the options'
// time limit bounds the whole exchange.
tavrin_platform::http::Request json_post(std::string url, const tavrin_platform::http::Headers& head,
                                         const request::HeaderList& extra, const request::RequestOptions& options,
                                         std::string body);

// Sends with `send_with_retry`. On success hands the response head to the
// options' hooks and yields the response with its body unread; on failure
// sends the reply's one error event (aborted when the token fired) and
// yields nothing.
Task<std::optional<tavrin_platform::http::Response>> send_reply_request(
    tavrin_platform::http::Client& client, retry::RequestBuilder build, CancellationToken cancel,
    std::uint32_t max_retries, std::uint64_t max_retry_delay_ms, const request::RequestOptions& options,
    EventSender& tx);

// One step of reading a reply body: a chunk, the end (neither set), or the
// event that ends the reply ("Request aborted" once the token has fired,
// "Stream failed: {}" when the transfer broke).
struct BodyStep {
  std::optional<std::string> chunk;
  std::optional<provider::AssistantEvent> failure;
};
Task<BodyStep> next_body_step(tavrin_platform::http::Response& response, const CancellationToken& cancel);

}  // namespace tavrin_agent::providers::exchange
