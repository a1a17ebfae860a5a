// What every streaming model client shares: tolerant lookups in the JSON
// the servers send, and the one exchange of a reply (send with retries,
// report the response head, feed the body to the server-sent-events parser
// until the body ends, the reader stops or the token fires).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/request.hpp"
#include "platform/sse.hpp"
#include "platform/task_group.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"
#include "platform/version.hpp"

namespace tavrin_agent::providers {

using Json = tavrin_platform::Json;

// What the API-key clients send as "User-Agent".
inline constexpr std::string_view kUserAgent = "tavrin-agent/" TAVRIN_VERSION;

// True when `s` is empty once White_Space is trimmed from both ends.
bool is_blank(std::string_view s);

// A member of a JSON object; nullptr when `j` is no object or lacks it.
const Json* member(const Json& j, const char* key);
// A member that is a JSON string; nullptr otherwise.
const std::string* string_member(const Json& j, const char* key);
// The value at `path` when it is a non-negative integer (an integral
// floating-point number counts).
std::optional<std::uint64_t> count(const Json& j, std::initializer_list<const char*> path);

// What one event of a reply's body does: the assistant events it makes, in
// order, and whether reading stops there (at a terminal event, or at a
// failure, whose Error event is then the last of `events`). The readers of
// each wire format make these from the parsed events alone, so that they
// need no exchange to run.
struct StreamStep {
  std::vector<provider::AssistantEvent> events;
  bool stop = false;
};

// One streamed HTTP exchange of a client.
struct SseExchange {
  std::string url;
  // The client's own headers, sent first; the options' headers follow,
  // then the JSON content type.
  tavrin_platform::http::Headers headers;
  std::string body;
  request::RequestOptions options;
  std::shared_ptr<tavrin_platform::http::Client> client;
  tavrin_platform::CancellationToken cancel;
  std::uint32_t max_retries = 2;
  std::uint64_t max_retry_delay_ms = 60000;
};

// One attempt's POST: the exchange's headers, then `extra` (the options'
// headers, see RequestOptions::request_headers), then the JSON content type;
// the options' time limit bounds the whole attempt. Redirects are refused.
tavrin_platform::http::Request sse_request(const SseExchange& exchange, const request::HeaderList& extra);

enum class SseStep : std::uint8_t { Continue, Stop };

// How an exchange ended. `Failed`: its Error event has been sent already.
enum class SseEnd : std::uint8_t { BodyEnded, Stopped, Failed };

// Called for each event of the body; `Stop` ends the reading (the rest of
// the chunk is not handed over).
using SseHandler = std::function<tavrin_platform::Task<SseStep>(const tavrin_platform::sse::SseEvent&)>;

// Sends the request through `send_with_retry`; a failure becomes one Error
// event (kind Aborted for cancellation). On success the head goes to the
// options' hooks, `Start` is sent and every event is handed to `on_event`.
// A failed read sends "Stream failed: {}", a fired token "Request aborted".
tavrin_platform::Task<SseEnd> run_sse_exchange(SseExchange exchange,
                                               tavrin_platform::Sender<provider::AssistantEvent>& tx,
                                               const SseHandler& on_event);

// What the task of one reply owns.
struct ReplyTask {
  std::string url;
  std::string key;
  Json body;
  request::RequestOptions options;
  std::shared_ptr<tavrin_platform::http::Client> client;
  tavrin_platform::CancellationToken cancel;
  tavrin_platform::Sender<provider::AssistantEvent> tx;
  const models::ModelInfo* info = nullptr;
  std::uint32_t max_retries = 2;
  std::uint64_t max_retry_delay_ms = 60000;
};

using ReplyRunner = tavrin_platform::Task<void> (*)(ReplyTask);

// The tasks that read the providers' replies into their streams, in every
// provider. Built once and never destroyed; a stopping process cancels and
// awaits it.
tavrin_platform::TaskGroup& stream_tasks();


// The common start of a client's `stream`: the hooks see the body, the key
// is awaited once (`task.key` is the fallback), `run` starts on a task of
// its own with the sending side of a new 64-slot channel, and the
// receiving side is returned without waiting for the exchange.
tavrin_platform::Task<provider::AssistantStream> start_reply(ReplyTask task, ReplyRunner run, const char* what);

// Sends the step's events; Stop when the step stops the reading.
tavrin_platform::Task<SseStep> send_step(tavrin_platform::Sender<provider::AssistantEvent>& tx, StreamStep step);

// Sends `e`; an event nobody receives any more is dropped.
tavrin_platform::Task<void> send_event(tavrin_platform::Sender<provider::AssistantEvent>& tx,
                                       provider::AssistantEvent e);

}  // namespace tavrin_agent::providers
