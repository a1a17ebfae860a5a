/*
 * Checks the shared Responses code in both directions: messages, tools and search actions turned
 * into JSON or display text, and a server-sent event stream turned into assistant events. Each
 * ResponsesReply test goes through reply_events, which serves a scripted body, opens one exchange
 * on it and reads events until the stream ends. The small builders below produce the wire events,
 * so a case reads as a list of what the server says beside a list of what the caller should see.
 * Comparisons are exact, so an extra, missing or reordered event fails a case.
 */
#include "agent/providers/responses.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>
#include <optional>

#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "stream_fixtures.hpp"
#include "support/test_http_server.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin_agent;
using namespace tavrin_agent::types;
using provider::AssistantEvent;
using tavrin_platform::CancellationToken;
using tavrin_platform::Json;
using tavrin_platform::Task;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;
namespace ev = provider::event;
namespace http = tavrin_platform::http;
namespace responses = providers::responses;

// Every event one exchange makes of the scripted response; with
// `cancel_after`, the token fires once that many events have arrived.
std::vector<AssistantEvent> reply_events(const ScriptedResponse& scripted, CancellationToken token = {},
                                      const models::ModelInfo* info = nullptr,
                                      std::optional<std::size_t> cancel_after = std::nullopt) {
  // A new server for each call keeps the cases independent. It is declared outside the coroutine,
  // so it outlives the exchange that talks to it.
  TestHttpServer server;
  server.on("/r", scripted);
  // The coroutine reaches its captures through the lambda object, a temporary that lasts until run
  // has returned the finished vector. Starting the task here and awaiting it later would leave
  // those references dangling.
  return tavrin_test::run([&]() -> Task<std::vector<AssistantEvent>> {
    responses::Exchange x;
    x.url = server.url("/r");
    // The scripted answer does not depend on the request, so an empty object is enough.
    x.body = Json::object();
    x.client = std::make_shared<http::Client>();
    // The exchange gets a copy of the token, and cancelling the local one below must still reach
    // it, so copies share their state.
    x.cancel = token;
    // The label opens the error text for a stream that ends too early, which is why that message
    // starts with "acme".
    x.label = "acme";
    // May be null, in which case the usage keeps a zero cost. Otherwise the entry has to outlive
    // the call, since only its address is passed.
    x.info = info;
    auto opening = responses::open_stream(std::move(x));
    auto stream = co_await std::move(opening);
    std::vector<AssistantEvent> out;
    // An empty optional marks the end of the stream. After a cancel the loop keeps reading,
    // because the aborted event is still to come.
    while (auto e = co_await stream.next()) {
      out.push_back(std::move(*e));
      // Checked after the push, so the caller holds exactly that many events when the token fires.
      // The equality makes it fire once, although the list may grow further.
      if (cancel_after && out.size() == *cancel_after) token.cancel();
    }
    co_return out;
  }());
}

// Frames one event. Compact JSON has no raw line breaks, so it fits a single data line, and the
// blank line after it dispatches the event.
std::string data(const Json& j) { return "data: " + tavrin_platform::to_compact(j) + "\n\n"; }

// Builds the announcement of an output item. There are two types: the outer one names the event
// and the inner one names the kind of item. Type and id are set last, so they replace any such
// keys in extra.
Json added(const std::string& type, const std::string& id, Json extra = Json::object()) {
  extra["type"] = type;
  extra["id"] = id;
  return Json{{"type", "response.output_item.added"}, {"item", extra}};
}
// Closes the item with the same id. Its extra fields can hold the final state, such as a call's
// full arguments.
Json done(const std::string& type, const std::string& id, Json extra = Json::object()) {
  extra["type"] = type;
  extra["id"] = id;
  return Json{{"type", "response.output_item.done"}, {"item", extra}};
}
// Always names an item; cases that need a delta without item_id write their JSON by hand.
Json delta(const std::string& type, const std::string& item_id, const std::string& text) {
  return Json{{"type", type}, {"item_id", item_id}, {"delta", text}};
}
// With the default empty response there is neither a status nor usage, which counts as a normal
// stop with a zero Usage.
Json completed(Json response = Json::object()) { return Json{{"type", "response.completed"}, {"response", response}}; }

TEST(ResponsesInput, ItemsForEveryKindOfMessage) {
  std::vector<LlmMessage> messages;
  messages.push_back(UserMessage{{ContentPart::text("look"), ContentPart::image("QUJD", "image/png")}, 1});
  auto thinking_only = AssistantMessage::empty("p", "m");
  // A message holding nothing but thinking yields no input item, and neither does the empty one
  // after it. The expected array therefore goes straight from the user message to "ab".
  thinking_only.parts = {ThinkingPart{"hmm", std::nullopt}};
  messages.push_back(thinking_only);
  messages.push_back(AssistantMessage::empty("p", "m"));
  auto reply = AssistantMessage::empty("p", "m");
  // The texts around the first call are joined into one message, "ab", placed before both calls,
  // so their original interleaving is lost. The thinking part and the provider block are not sent.
  reply.parts = {TextPart{"a"}, ThinkingPart{"x", std::nullopt}, ToolCall{"c1", "read", Json{{"path", "f"}, {"a", 1}}},
                 TextPart{"b"}, ProviderBlockPart{Json{{"k", 1}}}, ToolCall{"c2", "ls", Json::object()}};
  messages.push_back(reply);
  auto calls_only = AssistantMessage::empty("p", "m");
  // Without text there must be no assistant message with empty content, just the call itself.
  calls_only.parts = {ToolCall{"c3", "ls", Json::object()}};
  messages.push_back(calls_only);
  ToolResultMessage result;
  result.tool_call_id = "c1";
  result.tool_name = "read";
  // Text parts are joined with a line break into "one\ntwo" and the image between them is left
  // out. The result is tied to its call by call_id; the tool's name is not sent.
  result.content = {ContentPart::text("one"), ContentPart::image("QUJD", "image/png"), ContentPart::text("two")};
  messages.push_back(result);

  // Arguments travel as a string of JSON inside the JSON, hence the escaped quotes. Their keys are
  // sorted, so "a" precedes "path" although it was given second.
  const std::string want =
      R"([{"content":[{"text":"look","type":"input_text"},{"image_url":"data:image/png;base64,QUJD","type":"input_image"}],"role":"user","type":"message"},)"
      R"({"content":[{"text":"ab","type":"output_text"}],"role":"assistant","type":"message"},)"
      R"({"arguments":"{\"a\":1,\"path\":\"f\"}","call_id":"c1","name":"read","type":"function_call"},)"
      R"({"arguments":"{}","call_id":"c2","name":"ls","type":"function_call"},)"
      R"({"arguments":"{}","call_id":"c3","name":"ls","type":"function_call"},)"
      R"({"call_id":"c1","output":"one\ntwo","type":"function_call_output"}])";
  EXPECT_EQ(tavrin_platform::to_compact(responses::input_items(messages)), want);
  // No messages must give an empty array, not null.
  EXPECT_EQ(tavrin_platform::to_compact(responses::input_items({})), "[]");
}

TEST(ResponsesInput, FunctionTools) {
  // The second tool has an empty description and schema; both are still sent, as is an explicit
  // "strict": false.
  std::vector<provider::ToolSpec> tools{{"read", "Reads", Json{{"type", "object"}}}, {"ls", "", Json::object()}};
  EXPECT_EQ(tavrin_platform::to_compact(responses::function_tools(tools)),
            R"([{"description":"Reads","name":"read","parameters":{"type":"object"},"strict":false,"type":"function"},)"
            R"({"description":"","name":"ls","parameters":{},"strict":false,"type":"function"}])");
}

TEST(ResponsesSearch, DisplayTextsOfProviderSearches) {
  struct Case {
    std::string type;
    Json action;
    responses::SearchCall want;
  };
  const Case cases[] = {
      {"web_search_call", Json{{"type", "search"}, {"query", " rust async "}},
       {"web_search", "rust async", "Searched the web for \u201crust async\u201d"}},
      {"web_search_call", Json(), {"web_search", "", "Searched the web"}},
      {"x_search_call", Json{{"query", "launch"}}, {"web_search", "launch", "Searched X for \u201claunch\u201d"}},
      {"x_search_call", Json{{"query", 5}}, {"web_search", "", "Searched X"}},
      {"web_search_call", Json{{"type", "find"}, {"url", " https://a.example "}, {"pattern", " needle "}},
       {"web_fetch", "needle in https://a.example", "Searched https://a.example"}},
      {"web_search_call", Json{{"type", "find"}, {"url", "https://a.example"}},
       {"web_fetch", "https://a.example", "Searched https://a.example"}},
      {"web_search_call", Json{{"type", "open_page"}, {"url", "https://b.example/x"}},
       {"web_fetch", "https://b.example/x", "Read https://b.example/x"}},
      // Without a url a page action falls back to a search of the query.
      {"web_search_call", Json{{"type", "open_page"}, {"url", "  "}, {"query", "q"}},
       {"web_search", "q", "Searched the web for \u201cq\u201d"}},
  };
  for (const auto& c : cases) EXPECT_EQ(responses::search_call_action(c.type, c.action), c.want) << c.action;
}

TEST(ResponsesReply, EventSequences) {
  // Identifies the call in both its added and its done item. The arguments are added to the done
  // copy alone, as a JSON string and not as an object.
  const Json fc = Json{{"call_id", "call_1"}, {"name", "write"}};
  Json fc_done = fc;
  fc_done["arguments"] = R"({"a":1})";
  // Expected wherever the body ends normally but no complete terminal event was read, including an
  // empty body and a last event that lacks its blank line.
  const std::string kNoEnd = "acme stream ended before a terminal response event";
  // Output blocks are not closed on the caller's behalf: when a reply ends while a text or call is
  // open, Done or the error follows its start directly, with no end event. Whoever consumes the
  // events has to cope with a start that has no matching end.
  struct Case {
    std::string name;
    // Each string is one scripted piece of the body. Joining several events into one string puts
    // them in the same piece, which tests that whatever follows a completion is dropped even if it
    // has already been received.
    std::vector<std::string> events;
    // Starts with Start, even for an empty body, and finishes with one Done or one error. An
    // incomplete response gives Length even when a call was seen; otherwise a call gives ToolUse
    // and its absence gives Stop.
    std::vector<AssistantEvent> want;
  };
  // Text and reasoning deltas with a missing or unknown id go to the open block, so "x" and "y"
  // both land in text 1. Argument deltas without a known id are dropped, since a stray piece would
  // corrupt a call's JSON. Arguments in a done item are emitted only if none were streamed. A
  // search end counts once, and only for an announced id. In the usage case, 10 input tokens less
  // 40 cached would be negative and becomes 0, output -3 becomes 0, the reasoning count "7" is a
  // string and is ignored, and the total of 50 is taken as sent.
  const Case cases[] = {
      {"text",
       {data(added("message", "m1")), data(delta("response.output_text.delta", "m1", "a")),
        data(delta("response.output_text.delta", "m1", "b")), data(delta("response.output_text.delta", "m1", "c")),
        data(done("message", "m1")), data(completed())},
       {ev::Start{}, ev::TextStart{0}, ev::TextDelta{0, "a"}, ev::TextDelta{0, "b"}, ev::TextDelta{0, "c"},
        ev::TextEnd{0}, ev::Done{Usage{}, StopReason::Stop}}},
      {"reasoning then text, deltas by fallback and by id",
       {data(added("reasoning", "r1")), data(delta("response.reasoning_summary_text.delta", "r1", "s")),
        data(Json{{"type", "response.reasoning_text.delta"}, {"delta", "t"}}), data(done("reasoning", "r1")),
        data(added("message", "m1")), data(Json{{"type", "response.output_text.delta"}, {"delta", "x"}}),
        data(delta("response.output_text.delta", "unknown", "y")), data(done("message", "m1")), data(completed())},
       {ev::Start{}, ev::ThinkingStart{0}, ev::ThinkingDelta{0, "s"}, ev::ThinkingDelta{0, "t"}, ev::ThinkingEnd{0},
        ev::TextStart{1}, ev::TextDelta{1, "x"}, ev::TextDelta{1, "y"}, ev::TextEnd{1},
        ev::Done{Usage{}, StopReason::Stop}}},
      {"function call with arguments only in its done item",
       {data(added("function_call", "f1", fc)), data(done("function_call", "f1", fc_done)), data(completed())},
       {ev::Start{}, ev::ToolCallStart{0, "call_1", "write"}, ev::ToolCallDelta{0, R"({"a":1})"}, ev::ToolCallEnd{0},
        ev::Done{Usage{}, StopReason::ToolUse}}},
      {"function call with streamed arguments; unknown item ids are ignored",
       {data(added("function_call", "f1", fc)), data(delta("response.function_call_arguments.delta", "f1", "{\"a\"")),
        data(delta("response.function_call_arguments.delta", "zz", "junk")),
        data(Json{{"type", "response.function_call_arguments.delta"}, {"delta", "junk"}}),
        data(delta("response.function_call_arguments.delta", "f1", ":1}")),
        data(Json{{"type", "response.function_call_arguments.done"}, {"item_id", "f1"}, {"arguments", "{}"}}),
        data(done("function_call", "f1", fc_done)), data(done("function_call", "never")), data(completed())},
       {ev::Start{}, ev::ToolCallStart{0, "call_1", "write"}, ev::ToolCallDelta{0, "{\"a\""},
        ev::ToolCallDelta{0, ":1}"}, ev::ToolCallEnd{0}, ev::Done{Usage{}, StopReason::ToolUse}}},
      {"incomplete status wins over a tool call",
       {data(added("function_call", "f1", Json{{"name", 3}})), data(completed(Json{{"status", "incomplete"}}))},
       {ev::Start{}, ev::ToolCallStart{0, "", ""}, ev::Done{Usage{}, StopReason::Length}}},
      {"response.incomplete ends the reply without reading usage",
       {data(Json{{"type", "response.incomplete"},
                  {"response", {{"usage", {{"input_tokens", 5}}}}}})},
       {ev::Start{}, ev::Done{Usage{}, StopReason::Length}}},
      {"response.done, usage with more cached tokens than input, no reasoning count",
       {data(Json{{"type", "response.done"},
                  {"response",
                   {{"usage",
                     {{"input_tokens", 10},
                      {"input_tokens_details", {{"cached_tokens", 40}}},
                      {"output_tokens", -3},
                      {"output_tokens_details", {{"reasoning_tokens", "7"}}},
                      {"total_tokens", 50}}}}}})},
       {ev::Start{}, ev::Done{Usage{0, 0, 40, 0, 50, std::nullopt, {}}, StopReason::Stop}}},
      {"error event with a nested message",
       {data(added("message", "m1")), data(Json{{"type", "error"}, {"error", {{"message", "overloaded"}}}}),
        data(completed())},
       {ev::Start{}, ev::TextStart{0}, AssistantEvent::error("overloaded")}},
      {"error event with its own message", {data(Json{{"type", "error"}, {"message", "bad key"}, {"error", {{"message", "x"}}}})},
       {ev::Start{}, AssistantEvent::error("bad key")}},
      {"error event without any message", {data(Json{{"type", "error"}, {"code", 1}})},
       {ev::Start{}, AssistantEvent::error("Provider error")}},
      {"failed response with a message",
       {data(Json{{"type", "response.failed"}, {"response", {{"error", {{"message", "quota"}}}}}})},
       {ev::Start{}, AssistantEvent::error("quota")}},
      {"failed response without one", {data(Json{{"type", "response.failed"}})},
       {ev::Start{}, AssistantEvent::error("Response failed")}},
      {"searches: x search, and an end that was never announced",
       {data(added("x_search_call", "x1", Json{{"action", {{"query", "news"}}}})),
        data(done("web_search_call", "w9", Json{{"action", {{"query", "q"}}}})),
        data(done("x_search_call", "x1", Json{{"action", {{"query", "news"}}}})),
        data(done("x_search_call", "x1")), data(completed())},
       {ev::Start{}, ev::ServerToolStart{"x1", "web_search", "news"},
        ev::ServerToolEnd{"x1", "web_search", "news", "Searched X for \u201cnews\u201d"},
        ev::Done{Usage{}, StopReason::Stop}}},
      {"events after the completion in the same chunk are ignored",
       {data(added("message", "m1")) + data(completed()) + data(delta("response.output_text.delta", "m1", "late")) +
        data(Json{{"type", "error"}})},
       {ev::Start{}, ev::TextStart{0}, ev::Done{Usage{}, StopReason::Stop}}},
      {"a body without a terminal event is a failed reply",
       {data(added("message", "m1")), data(delta("response.output_text.delta", "m1", "half"))},
       {ev::Start{}, ev::TextStart{0}, ev::TextDelta{0, "half"}, AssistantEvent::error(kNoEnd)}},
      {"a final completion cut off before its blank line is never seen",
       {data(added("message", "m1")), "data: " + tavrin_platform::to_compact(completed()) + "\n"},
       {ev::Start{}, ev::TextStart{0}, AssistantEvent::error(kNoEnd)}},
      {"an empty body", {}, {ev::Start{}, AssistantEvent::error(kNoEnd)}},
      {"the event name stands in for a missing type; unknown and broken events are skipped",
       {"event: response.completed\ndata: {\"response\":{}}\n\n"},
       {ev::Start{}, ev::Done{Usage{}, StopReason::Stop}}},
      {"broken events",
       {"data: {not json\n\n", data(Json{{"type", "response.created"}}), data(Json{{"type", 7}}),
        data(Json{{"type", "response.output_item.added"}, {"item", "text"}}), data(completed())},
       {ev::Start{}, ev::Done{Usage{}, StopReason::Stop}}},
  };
  // The case name is printed on a mismatch, and the loop goes on, so one run reports all failing
  // cases.
  for (const auto& c : cases) EXPECT_EQ(reply_events(ScriptedResponse::sse(c.events)), c.want) << c.name;
}

TEST(ResponsesReply, PricesUsageWithTheCatalogueEntry) {
  models::ModelInfo info;
  info.input_price = 1;
  info.output_price = 2;
  info.cache_read_price = 0.5;
  // The wire's input_tokens includes the cached ones, and its output_tokens includes the reasoning
  // ones.
  const Json usage{{"input_tokens", 1000},
                   {"input_tokens_details", {{"cached_tokens", 800}}},
                   {"output_tokens", 300},
                   {"output_tokens_details", {{"reasoning_tokens", 120}}},
                   {"total_tokens", 1300}};
  auto events = reply_events(ScriptedResponse::sse({data(completed(Json{{"usage", usage}}))}), {}, &info);
  // Input is 1000 - 800 = 200 and cached is 800, so no token is priced twice. With 300 output
  // tokens this adds up to the 1300 reported.
  Usage want{200, 300, 800, 0, 1300, 120, {}};
  info.cost(want);
  // The expected cost comes from the same cost() that the entry supplies to the reply, so equality
  // alone would also hold if both were zero.
  EXPECT_GT(want.cost.total, 0);
  EXPECT_EQ(events, (std::vector<AssistantEvent>{ev::Start{}, ev::Done{want, StopReason::Stop}}));
}

TEST(ResponsesReply, CancellationWhileWaitingForTheBody) {
  auto r = ScriptedResponse::sse({data(added("message", "m1"))});
  // Keeps the connection open with nothing more to read. If the body ended here, the reply would
  // finish with the missing-terminal-event error before cancellation could be observed.
  r.stall_after_body = true;
  // Cancelled once the body has been taken in and the server holds the rest.
  auto events = reply_events(r, CancellationToken{}, nullptr, 2);
  EXPECT_EQ(events, (std::vector<AssistantEvent>{ev::Start{}, ev::TextStart{0}, AssistantEvent::aborted()}));
}

TEST(ResponsesReply, ABrokenBodyFailsTheReply) {
  auto r = ScriptedResponse::sse({data(added("message", "m1"))});
  // The connection breaks instead of ending properly, so the failure is reported as a transport
  // error and not as a missing terminal event.
  r.cut_after_body = true;
  auto events = reply_events(r);
  // Start and TextStart arrive before the break and are kept; the assertion also guards the index
  // below.
  ASSERT_EQ(events.size(), 3u);
  const auto* e = events[2].get_if<ev::Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, ev::ErrorKind::Error);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // rest of the text comes from the failed read and is left unchecked.
  EXPECT_EQ(e->message.rfind("Stream failed: ", 0), 0u) << e->message;
}

}  // namespace
