// What the clients of the Responses protocol share: the conversation as
// the request's "input" items, the agent's tools as function tools, the
// common body members, the reading of the streamed reply into assistant
// events, and the exchange task that sends a request and reads its reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/providers/effort_table.hpp"
#include "agent/providers/streaming.hpp"
#include "agent/request.hpp"
#include "agent/retry.hpp"
#include "agent/types.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sse.hpp"
#include "platform/task.hpp"

namespace tavrin_agent::providers::responses {

using Json = tavrin_platform::Json;
using EventSender = tavrin_platform::Sender<provider::AssistantEvent>;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

// The (already transformed) conversation as input items, in order.
// Thinking and provider blocks are not sent; tool results carry only
// their texts.
Json input_items(const std::vector<types::LlmMessage>& messages);

// One {"type":"function", ..., "strict":false} object per tool, in order.
Json function_tools(const std::vector<provider::ToolSpec>& tools);

// How a search the provider ran itself is shown.
struct SearchCall {
  std::string name;  // "web_search" or "web_fetch"
  std::string input;
  std::string summary;
  friend bool operator==(const SearchCall&, const SearchCall&) = default;
};
// `item_type` is "web_search_call" or "x_search_call"; `action` the
// item's "action" (null when absent).
SearchCall search_call_action(std::string_view item_type, const Json& action);

// What handling one streamed event produced.
struct Applied {
  std::vector<provider::AssistantEvent> events;
  std::optional<std::string> error;  // the reply failed with this message
  bool completed = false;            // a terminal response event
};

// The bookkeeping of one reply.
class ResponsesState {
 public:
  std::optional<std::size_t> text_index;
  std::optional<std::size_t> thinking_index;
  types::Usage usage;
  std::map<std::string, std::size_t> item_index;  // output item id -> part
  std::set<std::string> pending_searches;
  std::set<std::size_t> streamed_arguments;
  std::size_t next_index = 0;
  types::StopReason stop_reason = types::StopReason::Stop;

  // The part recorded for `id` when it is a known item id string.
  std::optional<std::size_t> index_for(const Json& id) const;
  // Handles one event of type `type` with its JSON `data`.
  Applied apply(std::string_view type, const Json& data);

  // Reads one event of the body: its data as JSON (an event that is not
  // JSON is passed over), its type from the data's "type" or else the
  // event's name. Stops at a terminal event and at a failure.
  StreamStep read(const tavrin_platform::sse::SseEvent& event);
  // The last event once the body has ended: Done (usage priced with `info`
  // when given), or the Error of a body that ended before a terminal
  // response event; none after a failure, whose Error was read already.
  // `label` names the stream in the message.
  std::vector<provider::AssistantEvent> finish(std::string_view label, const models::ModelInfo* info);

  bool completed = false;
  bool failed = false;

 private:
  std::size_t open_part(const std::string& id);
};

// The body members every Responses client sends: "model", "instructions"
// (the system prompt unchanged), "input", "store" false, "stream" true,
// and when the request has them "max_output_tokens" and
// "prompt_cache_key" (the session id).
Json base_body(std::string_view model, const provider::ModelRequest& request,
               const std::vector<types::LlmMessage>& transformed);

// Sets "tools" to `server_tools` followed by the function tools of `tools`,
// with "tool_choice" "auto" and "parallel_tool_calls" true.
void add_tools(Json& body, Json server_tools, const std::vector<provider::ToolSpec>& tools);

// The Responses protocol's efforts: each level's own name ("minimal" to
// "max"); none for Off.
inline constexpr EffortTable kEfforts = {"", "minimal", "low", "medium", "high", "xhigh", "max"};

// One reply's HTTP exchange, owned by the task that runs it.
struct Exchange {
  std::string url;
  tavrin_platform::http::Headers head;  // the client's own headers, sent first
  Json body;
  request::RequestOptions options;
  std::shared_ptr<tavrin_platform::http::Client> client;
  CancellationToken cancel;
  EventSender tx;
  std::string label;
  const models::ModelInfo* info = nullptr;
  std::uint32_t max_retries = retry::kClientMaxRetries;
  std::uint64_t max_retry_delay_ms = retry::kClientMaxRetryDelayMs;
};

// Sends the request (retried as the retry layer allows; every attempt a
// fresh POST of the JSON body with `head`, then the options' headers) and
// reads the reply: Start, the reply's events, then Done (usage priced with
// `info` when given) or one Error. A final failure of the send is the
// reply's one Error event; a body that ends before a terminal response
// event is a failed reply. `label` (the provider id) names the stream in
// messages and logs.
Task<void> run_exchange(Exchange x);

// The reply's stream: makes its channel (the sending end goes into `x`)
// and starts `run_exchange` as a task of its own, not awaited.
Task<provider::AssistantStream> open_stream(Exchange x);

// The stream of a sign-in client's reply whose token step failed with
// `message`: "{prefix}{message}" as its only event, or the abort when the
// reply's token has fired.
provider::AssistantStream sign_in_failure(std::string_view prefix, const std::string& message,
                                          const CancellationToken& cancel);

// The reply of a client that signs in: its tokens from `fresh` (the token
// step), then the exchange `x` with the client's own headers for them,
// `head_of(tokens, x.options)`. A failed token step is the reply's one
// event "{failure_prefix}{message}" (see sign_in_failure) and no request
// is made.
template <class Tokens, class HeadOf>
Task<provider::AssistantStream> open_signed_in_stream(Task<tavrin_platform::Result<Tokens>> fresh,
                                                     std::string_view failure_prefix, Exchange x, HeadOf head_of) {
  auto got = co_await std::move(fresh);
  if (!got.ok()) co_return sign_in_failure(failure_prefix, got.message(), x.cancel);
  x.head = head_of(got.value(), x.options);
  auto opening = open_stream(std::move(x));
  co_return co_await std::move(opening);
}

// The stream of one reply that failed before any request: `failure` (an
// Error event) as its only event.
provider::AssistantStream failed_stream(provider::AssistantEvent failure);

}  // namespace tavrin_agent::providers::responses
