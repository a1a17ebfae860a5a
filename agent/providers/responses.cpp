/*
 * Translates between the agent's messages and the Responses protocol, and runs the exchange that
 * carries them. On the way out, base_body and add_tools assemble the JSON from input_items and
 * function_tools. On the way back, run_exchange passes each server event to ResponsesState::read,
 * which parses it, lets apply turn it into assistant events and stops at a terminal one; finish
 * then adds the closing event. One ResponsesState serves one reply, because its part indices, stop
 * reason and flags carry over from event to event.
 */
#include "agent/providers/responses.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "agent/providers/streaming.hpp"
#include "platform/sse.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"

namespace tavrin_agent::providers::responses {

namespace http = tavrin_platform::http;
namespace ev = provider::event;
using provider::AssistantEvent;
using namespace types;

namespace {

constexpr std::string_view kResponsesTarget = "tavrin_agent::providers::responses";

// Allocated once and never freed, so references to it stay valid even while statics are being
// destroyed.
const Json& null_json() {
  static const Json& kNull = *new Json();
  return kNull;
}

// Lets nested lookups chain without null checks. The result refers into `j` or to the shared null,
// so `j` must outlive it.
const Json& member_or_null(const Json& j, const char* key) {
  const Json* m = member(j, key);
  return m ? *m : null_json();
}

std::string text_or_empty(const Json& j, const char* key) {
  const std::string* s = string_member(j, key);
  return s ? *s : std::string();
}

// A member holding only whitespace comes back empty, which search_call_action treats like a
// missing one.
std::string trimmed_member(const Json& j, const char* key) {
  const std::string* s = string_member(j, key);
  return s ? std::string(tavrin_platform::unicode::trim(*s)) : std::string();
}

bool is_search(std::string_view type) { return type == "web_search_call" || type == "x_search_call"; }

// Cached tokens are taken out of the input count so that they are not counted twice: 1000 input
// tokens with 800 cached give 200 input and 800 cache-read. When the cached count is larger than
// the input, or the input is missing, the result is 0 rather than an unsigned wrap. Thinking
// tokens stay unset when the reply does not report them.
Usage usage_from(const Json& u) {
  Usage out;
  const std::uint64_t cached = count(u, {"input_tokens_details", "cached_tokens"}).value_or(0);
  const auto input = count(u, {"input_tokens"});
  out.cache_read_tokens = cached;
  out.input_tokens = input && *input >= cached ? *input - cached : 0;
  out.output_tokens = count(u, {"output_tokens"}).value_or(0);
  out.total_tokens = count(u, {"total_tokens"}).value_or(0);
  out.thinking_tokens = count(u, {"output_tokens_details", "reasoning_tokens"});
  return out;
}

}  // namespace

Json input_items(const std::vector<LlmMessage>& messages) {
  Json items = Json::array();
  for (const auto& msg : messages) {
    if (const auto* u = msg.get_if<UserMessage>()) {
      Json content = Json::array();
      for (const auto& p : u->content) {
        if (const auto* t = p.get_if<ContentText>()) {
          content.push_back(Json{{"type", "input_text"}, {"text", t->text}});
        } else {
          const auto& img = p.get<ContentImage>();
          content.push_back(
              Json{{"type", "input_image"}, {"image_url", fmt::format("data:{};base64,{}", img.mime_type, img.data)}});
        }
      }
      items.push_back(Json{{"type", "message"}, {"role", "user"}, {"content", std::move(content)}});
    } else if (const auto* a = msg.get_if<AssistantMessage>()) {
      // An assistant turn with no parts adds no item at all.
      if (a->parts.empty()) continue;
      // The turn's text goes into a single item ahead of its calls, wherever the calls stood among
      // the parts.
      const std::string text = a->text();
      if (!text.empty())
        items.push_back(Json{{"type", "message"},
                             {"role", "assistant"},
                             {"content", Json::array({Json{{"type", "output_text"}, {"text", text}}})}});
      // The protocol wants arguments as a string of JSON, hence the serialising. The call_id is
      // what ties a call to its function_call_output item further on.
      for (const ToolCall* c : a->tool_calls())
        items.push_back(Json{{"type", "function_call"},
                             {"call_id", c->id},
                             {"name", c->name},
                             {"arguments", tavrin_platform::to_compact(c->arguments)}});
    } else {
      const auto& r = msg.get<ToolResultMessage>();
      std::string output;
      // A flag rather than a test for empty output, so that an empty first text still gets its
      // separator: "" and "a" give "\na".
      bool first = true;
      for (const auto& p : r.content) {
        if (auto t = p.as_text()) {
          if (!first) output += '\n';
          output += *t;
          first = false;
        }
      }
      items.push_back(Json{{"type", "function_call_output"}, {"call_id", r.tool_call_id}, {"output", output}});
    }
  }
  return items;
}

Json function_tools(const std::vector<provider::ToolSpec>& tools) {
  Json out = Json::array();
  for (const auto& t : tools)
    out.push_back(Json{{"type", "function"},
                       {"name", t.name},
                       {"description", t.description},
                       {"parameters", t.parameters},
                       {"strict", false}});
  return out;
}

// A find or open_page action counts as a page visit only with a non-blank URL; without one it
// falls through to the search wording. For example, a find with pattern "foo" at URL "u" gives the
// input "foo in u" and the summary "Searched u". The item type matters only for that fallback's
// summary, since both kinds of search are named "web_search".
SearchCall search_call_action(std::string_view item_type, const Json& action) {
  const std::string query = trimmed_member(action, "query");
  const std::string url = trimmed_member(action, "url");
  const std::string* type = string_member(action, "type");
  if (type && *type == "find" && !url.empty()) {
    const std::string pattern = trimmed_member(action, "pattern");
    return {"web_fetch", pattern.empty() ? url : fmt::format("{} in {}", pattern, url), fmt::format("Searched {}", url)};
  }
  if (type && *type == "open_page" && !url.empty()) return {"web_fetch", url, fmt::format("Read {}", url)};
  std::string summary;
  if (item_type == "x_search_call")
    summary = query.empty() ? "Searched X" : fmt::format("Searched X for \u201c{}\u201d", query);
  else
    summary = query.empty() ? "Searched the web" : fmt::format("Searched the web for \u201c{}\u201d", query);
  return {"web_search", query, std::move(summary)};
}

// Yields nothing for a null, non-string or unknown id, so callers can pass a missing member
// straight in.
std::optional<std::size_t> ResponsesState::index_for(const Json& id) const {
  if (!id.is_string()) return std::nullopt;
  auto it = item_index.find(id.get_ref<const std::string&>());
  if (it == item_index.end()) return std::nullopt;
  return it->second;
}

// Part indices count up from 0 in the order items open and are not reused. Opening an id a second
// time points it at the new part.
std::size_t ResponsesState::open_part(const std::string& id) {
  const std::size_t index = next_index++;
  item_index[id] = index;
  return index;
}

// Dispatches on the event type and updates the state that later events depend on. A type with no
// branch here yields no events, no error and no completion, so the stream simply goes on.
Applied ResponsesState::apply(std::string_view type, const Json& data) {
  Applied out;
  auto& events = out.events;
  if (type == "response.output_item.added" || type == "response.output_item.done") {
    const Json& item = member_or_null(data, "item");
    const std::string item_type = text_or_empty(item, "type");
    const std::string id = text_or_empty(item, "id");
    const bool added = type == "response.output_item.added";
    if (is_search(item_type)) {
      // An item without an action yet gives a web_search with empty input; the end event works out
      // name and input again from the finished item.
      auto call = search_call_action(item_type, member_or_null(item, "action"));
      if (added) {
        pending_searches.insert(id);
        events.push_back(ev::ServerToolStart{id, std::move(call.name), std::move(call.input)});
      } else if (pending_searches.erase(id) > 0) {
        events.push_back(ev::ServerToolEnd{id, std::move(call.name), std::move(call.input), std::move(call.summary)});
      }
      return out;
    }
    if (added) {
      if (item_type == "message") {
        // Remembered as the fallback target for text deltas whose item id is missing or unknown.
        text_index = open_part(id);
        events.push_back(ev::TextStart{*text_index});
      } else if (item_type == "reasoning") {
        thinking_index = open_part(id);
        events.push_back(ev::ThinkingStart{*thinking_index});
      } else if (item_type == "function_call") {
        const std::size_t index = open_part(id);
        events.push_back(ev::ToolCallStart{index, text_or_empty(item, "call_id"), text_or_empty(item, "name")});
        // A single call is enough to make the reply end as ToolUse, and text that follows does not
        // undo it. Only an incomplete response replaces it, with Length.
        stop_reason = StopReason::ToolUse;
      }
      return out;
    }
    const auto index = index_for(member_or_null(item, "id"));
    // An item that was never announced has no part to close, so its "done" is dropped.
    if (!index) return out;
    if (item_type == "reasoning") {
      events.push_back(ev::ThinkingEnd{*index});
      thinking_index.reset();
    } else if (item_type == "function_call") {
      const std::string* arguments = string_member(item, "arguments");
      // Some replies carry the arguments only in the finished item, and they are then sent as one
      // delta. If deltas already came, sending them again would double the text: {"a":1} would
      // become {"a":1}{"a":1}.
      if (!streamed_arguments.contains(*index) && arguments) events.push_back(ev::ToolCallDelta{*index, *arguments});
      events.push_back(ev::ToolCallEnd{*index});
    } else if (item_type == "message") {
      events.push_back(ev::TextEnd{*index});
      text_index.reset();
    }
    return out;
  }
  if (type == "response.output_text.delta") {
    auto index = index_for(member_or_null(data, "item_id"));
    if (!index) index = text_index;
    const std::string* delta = string_member(data, "delta");
    if (index && delta) events.push_back(ev::TextDelta{*index, *delta});
    return out;
  }
  if (type == "response.reasoning_text.delta" || type == "response.reasoning_summary_text.delta") {
    auto index = index_for(member_or_null(data, "item_id"));
    if (!index) index = thinking_index;
    const std::string* delta = string_member(data, "delta");
    if (index && delta) events.push_back(ev::ThinkingDelta{*index, *delta});
    return out;
  }
  if (type == "response.function_call_arguments.delta") {
    // Unlike text and thinking there is no fallback part here: a delta with an unknown item id is
    // dropped rather than added to some other call.
    const auto index = index_for(member_or_null(data, "item_id"));
    const std::string* delta = string_member(data, "delta");
    if (index && delta) {
      // Noted so that the item's "done" event does not send the complete arguments again.
      streamed_arguments.insert(*index);
      events.push_back(ev::ToolCallDelta{*index, *delta});
    }
    return out;
  }
  if (type == "response.completed" || type == "response.done") {
    const Json& response = member_or_null(data, "response");
    // Replaces the usage instead of adding to it; counts the response leaves out become 0.
    usage = usage_from(member_or_null(response, "usage"));
    // Overrides ToolUse as well, because a response cut off at its limit may hold an unfinished
    // call.
    if (const std::string* status = string_member(response, "status"); status && *status == "incomplete")
      stop_reason = StopReason::Length;
    out.completed = true;
    return out;
  }
  if (type == "response.incomplete") {
    stop_reason = StopReason::Length;
    // Still a regular ending: finish() sends Done with Length, not an Error.
    out.completed = true;
    return out;
  }
  if (type == "response.failed") {
    const std::string* message = string_member(member_or_null(member_or_null(data, "response"), "error"), "message");
    out.error = message ? *message : std::string("Response failed");
    return out;
  }
  if (type == "error") {
    // The message may stand at the top level or inside an "error" object; the top level is tried
    // first.
    const std::string* message = string_member(data, "message");
    if (!message) message = string_member(member_or_null(data, "error"), "message");
    out.error = message ? *message : std::string("Provider error");
  }
  return out;
}

StreamStep ResponsesState::read(const tavrin_platform::sse::SseEvent& event) {
  StreamStep step;
  const Json data = tavrin_platform::try_parse_json(event.data);
  if (data.is_discarded()) return step;
  std::string type;
  if (const std::string* t = string_member(data, "type"))
    type = *t;
  else if (event.event)
    type = *event.event;
  auto applied = apply(type, data);
  step.events = std::move(applied.events);
  if (applied.error) {
    // The Error goes out at once, and `failed` then keeps finish() from adding a second ending.
    step.events.push_back(AssistantEvent::error(std::move(*applied.error)));
    failed = true;
    step.stop = true;
  } else if (applied.completed) {
    completed = true;
    step.stop = true;
  }
  return step;
}

std::vector<AssistantEvent> ResponsesState::finish(std::string_view label, const models::ModelInfo* info) {
  std::vector<AssistantEvent> out;
  if (failed) return out;
  if (!completed) {
    // Without its terminal event the reply may be missing text or hold a
    // tool call whose arguments were cut off: it must not pass as whole.
    tavrin_platform::log::debug(kResponsesTarget, fmt::format("{} stream ended without response.completed", label));
    out.push_back(AssistantEvent::error(fmt::format("{} stream ended before a terminal response event", label)));
    return out;
  }
  // Pricing has to come before Done is built, since Done takes the usage as it stands at that
  // point.
  if (info) info->cost(usage);
  out.push_back(ev::Done{usage, stop_reason});
  return out;
}

Json base_body(std::string_view model, const provider::ModelRequest& request,
               const std::vector<LlmMessage>& transformed) {
  // With "store" false the service keeps no conversation to refer back to, so the input carries
  // all the messages given.
  Json body{{"model", model},
            {"instructions", request.system_prompt},
            {"input", input_items(transformed)},
            {"store", false},
            {"stream", true}};
  if (request.max_tokens) body["max_output_tokens"] = *request.max_tokens;
  if (request.options.session_id) body["prompt_cache_key"] = *request.options.session_id;
  return body;
}

void add_tools(Json& body, Json server_tools, const std::vector<provider::ToolSpec>& tools) {
  // Makes "tools" an array even when the caller passes null and there are no function tools.
  if (!server_tools.is_array()) server_tools = Json::array();
  for (auto& t : function_tools(tools)) server_tools.push_back(std::move(t));
  body["tools"] = std::move(server_tools);
  body["tool_choice"] = "auto";
  body["parallel_tool_calls"] = true;
}

// Takes the exchange by value so that the coroutine's frame owns it for as long as the detached
// task runs.
Task<void> run_exchange(Exchange x) {
  SseExchange request;
  request.url = std::move(x.url);
  request.headers = std::move(x.head);
  // `x` gives up only its URL and headers to the request; its sender, label and model info are
  // still needed below.
  request.body = tavrin_platform::to_compact(x.body);
  request.options = x.options;
  request.client = x.client;
  request.cancel = x.cancel;
  request.max_retries = x.max_retries;
  request.max_retry_delay_ms = x.max_retry_delay_ms;

  ResponsesState state;
  // The handler is a coroutine that reaches `state` and `x` through its captures, so it must stay
  // a named local that outlives the awaited exchange.
  const SseHandler on_event = [&](const tavrin_platform::sse::SseEvent& event) -> Task<SseStep> {
    co_return co_await send_step(x.tx, state.read(event));
  };
  const SseEnd end = co_await run_sse_exchange(std::move(request), x.tx, on_event);
  // A failed exchange skips finish(), which for an uncompleted reply would add its own Error about
  // the missing terminal event.
  if (end == SseEnd::Failed) co_return;
  for (auto& e : state.finish(x.label, x.info)) co_await send_event(x.tx, std::move(e));
}

Task<provider::AssistantStream> open_stream(Exchange x) {
  auto ch = tavrin_platform::channel<AssistantEvent>(provider::kStreamCapacity);
  // The sender must be in place before `x` is moved into the task. The task then owns the sending
  // end while the caller keeps the receiving one.
  x.tx = std::move(ch.first);
  auto executor = co_await boost::asio::this_coro::executor;
  stream_tasks().spawn(executor, run_exchange(std::move(x)), "responses stream");
  co_return provider::channel_stream(std::move(ch.second));
}

provider::AssistantStream sign_in_failure(std::string_view prefix, const std::string& message,
                                          const CancellationToken& cancel) {
  // Cancellation is checked first, so a token step that failed because the user stopped the reply
  // shows as aborted, not as a sign-in error.
  if (cancel.is_cancelled()) return failed_stream(AssistantEvent::aborted());
  return failed_stream(AssistantEvent::error(fmt::format("{}{}", prefix, message)));
}

provider::AssistantStream failed_stream(AssistantEvent failure) {
  auto ch = tavrin_platform::channel<AssistantEvent>(provider::kStreamCapacity);
  // A fresh channel has room, so the event is always queued.
  (void)ch.first.try_send(std::move(failure));
  // Dropping the only sender lets the reader see the end of the stream after the one queued event.
  ch.first.reset();
  return provider::channel_stream(std::move(ch.second));
}

}  // namespace tavrin_agent::providers::responses
