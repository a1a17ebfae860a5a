/*
 * Turns a model request into a JSON body and headers for the ChatGPT backend and opens its event
 * stream with a signed-in account's tokens. `stream` builds the body, shows it to the request
 * hook, then hands it with a token task and `request_headers` to the shared opening code of the
 * responses module. `build_request` joins the same headers with the caller's extra ones into a
 * single HTTP request.
 */
#include "agent/providers/chatgpt.hpp"


#include "agent/providers/responses.hpp"
#include "agent/providers/streaming.hpp"
#include "agent/transform.hpp"

namespace tavrin_agent::providers::chatgpt {

namespace http = tavrin_platform::http;

namespace {
// The backend knows no "minimal"; it goes to "low".
constexpr EffortTable kEfforts = {"", "low", "low", "medium", "high", "xhigh", "max"};
}  // namespace

// The catalogue lookup reads the member `model`, since `model_id` may already be moved from;
// `model` must therefore stay declared before `model_info_`.
ChatGptProvider::ChatGptProvider(std::shared_ptr<TokenSource> source, std::optional<std::string> model_id)
    : model(model_id ? std::move(*model_id) : std::string(kDefaultModel)),
      tokens(std::move(source)),
      client(std::make_shared<http::Client>()),
      model_info_(models::find("chatgpt", model)) {}

Json ChatGptProvider::body(const provider::ModelRequest& request) const {
  transform::TransformTarget target{"chatgpt", model, {}, true};
  Json out = responses::base_body(model, request, transform::transform_messages(request.messages, target));
  responses::add_tools(out, Json::array({Json{{"type", "web_search"}}}), request.tools);
  if (thinking) {
    // The reasoning field is left out when no thinking level is set or the table yields no effort
    // for it.
    if (auto effort = effort_for(kEfforts, *thinking)) out["reasoning"] = Json{{"effort", *effort}, {"summary", "auto"}};
  }
  return out;
}

// Reads the provider's members while it runs, so the provider must outlive the returned task.
Task<tavrin_platform::Result<ChatGptTokens>> ChatGptProvider::fresh_tokens(CancellationToken cancel) const {
  auto step = fresh_tokens_from(tokens, client, token_endpoints, std::move(cancel));
  co_return co_await std::move(step);
}

http::Headers request_headers(const ChatGptTokens& tokens, const request::RequestOptions& options) {
  http::Headers head{{"Authorization", "Bearer " + tokens.access_token},
                     {"chatgpt-account-id", tokens.account_id},
                     {"OpenAI-Beta", "responses=experimental"},
                     {"originator", "codex_cli_rs"},
                     {"Accept", "text/event-stream"}};
  // Without a session id the header is omitted, not sent empty.
  if (options.session_id) head.emplace_back("session-id", *options.session_id);
  return head;
}

http::Request build_request(std::string url, const ChatGptTokens& tokens, const request::RequestOptions& options,
                            const Json& body) {
  request::HeaderList extra;
  if (auto checked = options.request_headers(); checked.ok()) {
    extra = std::move(checked.value());
  } else {
    // Passed on as given: the HTTP layer refuses them before sending.
    if (options.session_id) extra.emplace_back("x-session-affinity", *options.session_id);
    for (const auto& h : options.headers) extra.emplace_back(h.first, h.second);
  }
  SseExchange exchange;
  exchange.url = std::move(url);
  exchange.headers = request_headers(tokens, options);
  exchange.options = options;
  exchange.body = tavrin_platform::to_compact(body);
  return sse_request(exchange, extra);
}

Task<provider::AssistantStream> ChatGptProvider::stream(provider::ModelRequest request, CancellationToken cancel) {
  Json b = body(request);
  request::RequestOptions options = request.options;
  // The hook has to run before the body is moved into the exchange below.
  if (options.hooks) options.hooks->on_request(b);

  responses::Exchange x;
  x.url = backend_url;
  x.body = std::move(b);
  x.options = std::move(options);
  x.client = client;
  x.cancel = cancel;
  x.label = "chatgpt";
  x.info = model_info_;
  // `cancel` was copied into the exchange above, so it can be moved here and both the token task
  // and the stream observe it. The headers go as a function because they need the tokens, which
  // are not there yet.
  auto opening = responses::open_signed_in_stream(fresh_tokens(std::move(cancel)), "ChatGPT sign-in: ", std::move(x),
                                                  &request_headers);
  co_return co_await std::move(opening);
}

}  // namespace tavrin_agent::providers::chatgpt
