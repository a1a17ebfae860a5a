/*
 * Speaks the chat-completions protocol: it turns a model request into a JSON body and the streamed
 * answer into assistant events. stream packs the body and connection settings into a ReplyTask
 * that stream_compat_reply runs. That coroutine passes each server-sent event to StreamState::read
 * and, unless the exchange failed, calls finish after the last one. StreamState remembers between
 * chunks which parts are open, and text, thinking and tool calls take their indices from one
 * shared counter. finish closes what is still open and decides whether the reply was complete.
 */
#include "agent/providers/openai_compat.hpp"

#include <fmt/format.h>

#include "agent/json.hpp"
#include "agent/providers/effort_table.hpp"
#include "agent/providers/streaming.hpp"
#include "platform/sse.hpp"
#include "agent/transform.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "platform/text.hpp"

namespace tavrin_agent::providers::openai_compat {

namespace http = tavrin_platform::http;
using provider::AssistantEvent;
using namespace types;

namespace {

constexpr std::string_view kCompatTarget = "tavrin_agent::providers::openai_compat";

std::string joined_texts(const std::vector<ContentPart>& parts) {
  std::string out;
  // A flag, not a test for empty output, decides on the separator, so an empty first text still
  // counts: "" and "a" give a newline and then "a".
  bool first = true;
  for (const auto& p : parts) {
    if (auto t = p.as_text()) {
      if (!first) out += '\n';
      out += *t;
      first = false;
    }
  }
  return out;
}

// Appends the wire form of one message to `out`: one entry for a user or assistant message, and
// two for a tool result that holds images.
void convert_message(const LlmMessage& msg, Json& out) {
  if (const auto* u = msg.get_if<UserMessage>()) {
    bool any_image = false;
    for (const auto& p : u->content) any_image |= p.is<ContentImage>();
    // Without images the content is a plain string; the array form is used only when an image
    // needs its own part.
    if (!any_image) {
      out.push_back(Json{{"role", "user"}, {"content", joined_texts(u->content)}});
      return;
    }
    Json content = Json::array();
    for (const auto& p : u->content) {
      if (const auto* t = p.get_if<ContentText>())
        content.push_back(Json{{"type", "text"}, {"text", t->text}});
      else {
        const auto& img = p.get<ContentImage>();
        content.push_back(image_part(img.data, img.mime_type));
      }
    }
    out.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
  } else if (const auto* a = msg.get_if<AssistantMessage>()) {
    std::string text;
    Json calls = Json::array();
    for (const auto& part : a->parts) {
      // Text parts are joined with no separator, unlike joined_texts, and parts other than text
      // and tool calls are left out.
      if (const auto* t = part.get_if<TextPart>()) text += t->text.view();
      if (const auto* c = part.get_if<ToolCall>())
        calls.push_back(Json{{"id", c->id},
                             {"type", "function"},
                             {"function", {{"name", c->name}, {"arguments", tavrin_platform::to_compact(c->arguments)}}}});
    }
    // A turn made of tool calls alone has null content rather than an empty string.
    Json m{{"role", "assistant"}, {"content", text.empty() ? Json(nullptr) : Json(text)}};
    if (!calls.empty()) m["tool_calls"] = std::move(calls);
    out.push_back(std::move(m));
  } else {
    const auto& r = msg.get<ToolResultMessage>();
    bool any_image = false;
    for (const auto& p : r.content) any_image |= p.is<ContentImage>();
    std::string text = joined_texts(r.content);
    // Gives the tool message some content when the tool returned no text, and points to the images
    // if there are any.
    if (text.empty()) text = any_image ? "(see attached image)" : "(no tool output)";
    out.push_back(Json{{"role", "tool"}, {"tool_call_id", r.tool_call_id}, {"content", text}});
    // The tool message carries text only, so its images follow in a user message that names the
    // tool they came from.
    if (any_image) {
      Json content = Json::array();
      content.push_back(Json{{"type", "text"}, {"text", fmt::format("Images from the {} tool result:", r.tool_name)}});
      for (const auto& p : r.content)
        if (const auto* img = p.get_if<ContentImage>()) content.push_back(image_part(img->data, img->mime_type));
      out.push_back(Json{{"role", "user"}, {"content", std::move(content)}});
    }
  }
}

// Chat-completions "reasoning_effort" goes no higher than "high".
constexpr EffortTable kEfforts = {"", "minimal", "low", "medium", "high", "high", "high"};

// The level is first fitted to what the model takes and then looked up, so a Max that survives the
// fitting is sent as "high". No level, no fit or an empty word leaves the field out.
std::optional<std::string> reasoning_effort(std::optional<ThinkingLevel> level, const models::ModelInfo* info) {
  if (!level) return std::nullopt;
  const auto fitted = models::clamp_thinking(info, *level);
  if (!fitted) return std::nullopt;
  return effort_for(kEfforts, *fitted);
}

Task<void> stream_compat_reply(ReplyTask a) {
  SseExchange exchange{a.url,
                       {{"Authorization", "Bearer " + a.key}, {"User-Agent", std::string(kUserAgent)}},
                       tavrin_platform::to_compact(a.body),
                       std::move(a.options),
                       a.client,
                       a.cancel,
                       a.max_retries,
                       a.max_retry_delay_ms};
  StreamState state;
  // The handler refers to `a` and `state` in this coroutine's frame, which is sound because the
  // exchange is awaited here to its end.
  auto on_event = [&](const tavrin_platform::sse::SseEvent& ev) -> Task<SseStep> {
    co_return co_await send_step(a.tx, state.read(ev));
  };
  const SseHandler handler = on_event;
  const SseEnd end = co_await run_sse_exchange(std::move(exchange), a.tx, handler);
  // After a failed exchange finish is skipped, so no Done can follow the failure.
  if (end == SseEnd::Failed) co_return;
  for (auto& e : state.finish(a.info)) co_await send_event(a.tx, std::move(e));
}

}  // namespace

// Builds a data URL and does no encoding, so `data` must already be base64: "image/png" with
// "QUJD" gives "data:image/png;base64,QUJD".
Json image_part(std::string_view data, std::string_view mime_type) {
  return Json{{"type", "image_url"}, {"image_url", {{"url", fmt::format("data:{};base64,{}", mime_type, data)}}}};
}

OpenAiCompatProvider::OpenAiCompatProvider(std::string provider_id, std::string base, std::string key,
                                           std::string model_id)
    : provider_id_(std::move(provider_id)),
      base_url(tavrin_platform::text::without_trailing_slashes(base)),
      api_key(std::move(key)),
      model(std::move(model_id)),
      client(std::make_shared<http::Client>()) {
  // Uses the members, since the constructor's parameters have been moved from by now.
  model_info_ = models::find(provider_id_, model);
}

Json OpenAiCompatProvider::body(const provider::ModelRequest& request) const {
  transform::TransformTarget target{provider_id_, model, {}, supports_images_};
  const auto messages = transform::transform_messages(request.messages, target);
  Json list = Json::array();
  // The system prompt goes first in the list, and a blank one adds no message.
  if (!is_blank(request.system_prompt)) list.push_back(Json{{"role", "system"}, {"content", request.system_prompt}});
  for (const auto& m : messages) convert_message(m, list);
  // Streamed replies carry token counts only on request, hence include_usage; without it the usage
  // in Done would stay at its defaults.
  Json out{{"model", model},
           {"messages", std::move(list)},
           {"stream", true},
           {"stream_options", {{"include_usage", true}}}};
  if (request.max_tokens) out["max_tokens"] = *request.max_tokens;
  if (request.options.session_id) out["prompt_cache_key"] = *request.options.session_id;
  if (auto effort = reasoning_effort(thinking, model_info_)) out["reasoning_effort"] = *effort;
  if (!request.tools.empty()) {
    Json tools = Json::array();
    for (const auto& t : request.tools)
      tools.push_back(Json{{"type", "function"},
                           {"function", {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    out["tools"] = std::move(tools);
  }
  return out;
}

Task<provider::AssistantStream> OpenAiCompatProvider::stream(provider::ModelRequest request, CancellationToken cancel) {
  ReplyTask task{base_url + "/chat/completions", api_key, body(request), request.options, client, std::move(cancel), {},
                 model_info_, max_retries, max_retry_delay_ms};
  co_return co_await start_reply(std::move(task), stream_compat_reply, "chat-completions stream");
}

// Turns one server-sent event into the assistant events it causes. Unparsable data is logged and
// skipped, so one bad chunk does not end the reply.
StreamStep StreamState::read(const tavrin_platform::sse::SseEvent& ev) {
  StreamStep step;
  if (tavrin_platform::unicode::trim(ev.data) == "[DONE]") {
    // Only noted here; finish needs it to accept a body that gave no finish reason.
    done_marker = true;
    return step;
  }
  auto parsed = json::parse_json_with_repair(ev.data);
  if (!parsed.ok()) {
    tavrin_platform::log::debug(kCompatTarget, "unparsed sse chunk", {{"data", ev.data}});
    return step;
  }
  const Json& chunk = parsed.value();
  if (const Json* err = member(chunk, "error")) {
    // An error that is not an object with a string message is reported as "Provider error".
    // Setting `failed` makes finish return nothing, so this stays the reply's last event.
    const std::string* msg = string_member(*err, "message");
    step.events.push_back(AssistantEvent::error(msg ? *msg : std::string("Provider error")));
    failed = true;
    step.stop = true;
    return step;
  }
  apply_chunk(chunk);
  step.events = std::move(out_);
  // A moved-from vector has an unspecified state, so it is cleared before the next chunk adds to
  // it.
  out_.clear();
  return step;
}

// Returns the closing events: an end for each open part and then Done, or a single error for a
// cut-off body.
std::vector<AssistantEvent> StreamState::finish(const models::ModelInfo* info) {
  out_.clear();
  if (failed) return {};
  // A body that stops with neither a finish reason nor the end marker was
  // cut short: its last tool call may hold half its arguments, so the reply
  // fails instead of running it.
  if (!stop_reason && !done_marker) {
    send(AssistantEvent::error("The stream ended without a finish reason; the reply is incomplete."));
  } else {
    close_text();
    close_thinking();
    close_tool_calls();
    // The cost is worked out before Done takes the usage, and is skipped for a model with no known
    // info.
    if (info) info->cost(usage);
    // With the end marker but no finish reason, the reply counts as a normal Stop.
    send(provider::event::Done{usage, stop_reason.value_or(StopReason::Stop)});
  }
  auto out = std::move(out_);
  out_.clear();
  return out;
}

void StreamState::close_text() {
  if (text) {
    // The index is saved first because reset empties the optional; resetting also means a second
    // close sends nothing.
    const auto i = *text;
    text.reset();
    send(provider::event::TextEnd{i});
  }
}

void StreamState::close_thinking() {
  if (thinking) {
    const auto i = *thinking;
    thinking.reset();
    send(provider::event::ThinkingEnd{i});
  }
}

// Called from finish alone: fragments of several calls may interleave, so no call is known to be
// complete earlier. The ends go out in the order the calls started.
void StreamState::close_tool_calls() {
  auto open = std::move(open_tool_calls);
  open_tool_calls.clear();
  for (auto i : open) send(provider::event::ToolCallEnd{i});
}

// Applies one chunk in a fixed order: usage, thinking, text, tool calls, finish reason. Events
// collect in `out_`, which read then hands on.
void StreamState::apply_chunk(const Json& chunk) {
  if (const Json* u = member(chunk, "usage"); u && !u->is_null()) {
    std::uint64_t cached = 0;
    if (auto c = count(*u, {"prompt_cache_hit_tokens"}))
      cached = *c;
    else if (auto c2 = count(*u, {"prompt_tokens_details", "cached_tokens"}))
      cached = *c2;
    // Starts afresh, so a later usage report replaces the earlier one instead of adding to it.
    usage = Usage{};
    usage.cache_read_tokens = cached;
    // prompt_tokens includes the cached ones, which are counted apart: 1000 with 800 cached leaves
    // 200. A cached count above the total gives 0 rather than wrapping round.
    if (auto p = count(*u, {"prompt_tokens"})) usage.input_tokens = *p > cached ? *p - cached : 0;
    usage.output_tokens = count(*u, {"completion_tokens"}).value_or(0);
    usage.thinking_tokens = count(*u, {"completion_tokens_details", "reasoning_tokens"});
    usage.total_tokens = count(*u, {"total_tokens"}).value_or(0);
  }
  const Json* choices = member(chunk, "choices");
  // The chunk that carries the usage may have an empty choices list, which is why usage is read
  // before this return.
  if (!choices || !choices->is_array() || choices->empty()) return;
  const Json& c = (*choices)[0];
  // Stands in for a missing delta: lookups on null find nothing, so the parts below are skipped
  // and the finish reason is still read.
  static const Json& kNull = *new Json();
  const Json* dp = member(c, "delta");
  const Json& d = dp ? *dp : kNull;

  const std::string* r = string_member(d, "reasoning_content");
  if (!r) r = string_member(d, "reasoning");
  if (r && !r->empty()) {
    // Text and thinking are not open together, so each switch closes the other part and takes a
    // new index: thinking, text, thinking become parts 0, 1 and 2.
    close_text();
    if (!thinking) {
      thinking = next_index++;
      send(provider::event::ThinkingStart{*thinking});
    }
    provider::event::ThinkingDelta delta;
    delta.index = *thinking;
    delta.delta = *r;
    send(std::move(delta));
  }
  const std::string* t = string_member(d, "content");
  if (t && !t->empty()) {
    close_thinking();
    if (!text) {
      text = next_index++;
      send(provider::event::TextStart{*text});
    }
    provider::event::TextDelta delta;
    delta.index = *text;
    delta.delta = *t;
    send(std::move(delta));
  }
  const Json* calls = member(d, "tool_calls");
  if (calls && calls->is_array()) {
    close_text();
    close_thinking();
    for (const auto& frag : *calls) {
      // The provider's call index is not the part index; tool_parts maps one to the other. After a
      // text part 0, calls 0 and 1 become parts 1 and 2. A fragment without an index belongs to
      // call 0.
      const std::uint64_t i = count(frag, {"index"}).value_or(0);
      std::size_t part = 0;
      const auto known = tool_parts.find(i);
      if (known != tool_parts.end()) {
        part = known->second;
      } else {
        part = next_index++;
        tool_parts.emplace(i, part);
        open_tool_calls.push_back(part);
        const std::string* id = string_member(frag, "id");
        const Json* fn = member(frag, "function");
        const std::string* name = fn ? string_member(*fn, "name") : nullptr;
        provider::event::ToolCallStart start;
        start.index = part;
        // Without an id from the provider, one is made from the call index, such as "call_1" for
        // index 1.
        start.id = id ? *id : fmt::format("call_{}", i);
        if (name) start.name = *name;
        send(std::move(start));
      }
      const Json* fn = member(frag, "function");
      const std::string* args = fn ? string_member(*fn, "arguments") : nullptr;
      // Runs for the first fragment too, since it may bring arguments along with the name.
      if (args && !args->empty()) {
        provider::event::ToolCallDelta delta;
        delta.index = part;
        delta.delta = *args;
        send(std::move(delta));
      }
    }
  }
  // A null finish_reason is not a string, so it leaves stop_reason as it was. Reasons other than
  // the three named below count as Stop.
  if (const std::string* fr = string_member(c, "finish_reason")) {
    if (*fr == "length")
      stop_reason = StopReason::Length;
    else if (*fr == "tool_calls" || *fr == "function_call")
      stop_reason = StopReason::ToolUse;
    else
      stop_reason = StopReason::Stop;
  }
}

}  // namespace tavrin_agent::providers::openai_compat
