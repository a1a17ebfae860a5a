/*
 * Turns a model request into a Responses-protocol body for Grok and opens the reply stream under
 * the user's sign-in. stream builds the body, shows it to the hook, fills an Exchange and passes
 * it on with the pending token task and a function that makes the headers. The sending and event
 * reading are left to the shared responses code.
 */
#include "agent/providers/grok.hpp"


#include "agent/providers/responses.hpp"
#include "agent/transform.hpp"
#include "platform/text.hpp"

namespace tavrin_agent::providers::grok {

namespace http = tavrin_platform::http;

namespace {
// The API knows neither "minimal" nor "max": they go to their neighbours.
constexpr EffortTable kEfforts = {"", "low", "low", "medium", "high", "xhigh", "xhigh"};
}  // namespace

// Members are initialised in declaration order, so `model` is already set when model_info_ looks
// it up.
GrokProvider::GrokProvider(std::shared_ptr<GrokTokenSource> source, std::optional<std::string> model_id)
    : model(model_id ? std::move(*model_id) : std::string(kDefaultModel)),
      base_url(kDefaultBaseUrl),
      endpoints(Endpoints::xai()),
      tokens(std::move(source)),
      client(std::make_shared<http::Client>()),
      model_info_(models::find("grok", model)) {}

// Works on an expiring provider and moves it into the result, so calls can be chained on a new
// object.
GrokProvider GrokProvider::with_base_url(std::string_view url) && {
  base_url = std::string(tavrin_platform::text::without_trailing_slashes(url));
  return std::move(*this);
}

GrokProvider GrokProvider::with_issuer(std::string_view issuer) && {
  endpoints = Endpoints::at(issuer);
  return std::move(*this);
}

Json GrokProvider::body(const provider::ModelRequest& request) const {
  transform::TransformTarget target{"grok", model, {}, true};
  Json out = responses::base_body(model, request, transform::transform_messages(request.messages, target));
  responses::add_tools(out, Json::array({Json{{"type", "web_search"}}, Json{{"type", "x_search"}}}), request.tools);
  // No level, or Off with its empty word, leaves "reasoning" out of the body; Max sends "xhigh".
  if (thinking) {
    if (auto effort = effort_for(kEfforts, *thinking)) out["reasoning"] = Json{{"effort", *effort}};
  }
  return out;
}

Task<tavrin_platform::Result<GrokTokens>> GrokProvider::fresh_tokens(CancellationToken cancel) const {
  auto step = fresh_tokens_from(tokens, client, endpoints, std::move(cancel));
  co_return co_await std::move(step);
}

Task<provider::AssistantStream> GrokProvider::stream(provider::ModelRequest request, CancellationToken cancel) {
  Json b = body(request);
  request::RequestOptions options = request.options;
  // The hook runs before the tokens are asked for, so it is called even when the sign-in then
  // fails.
  if (options.hooks) options.hooks->on_request(b);
  std::string url = base_url + "/responses";

  responses::Exchange x;
  x.url = std::move(url);
  x.body = std::move(b);
  x.options = std::move(options);
  x.client = client;
  // Copied, because the same token is moved into fresh_tokens below; cancelling stops both the
  // renewal and the reply.
  x.cancel = cancel;
  x.label = "grok";
  x.info = model_info_;
  // The headers need the access token, so they are made by a function that takes the tokens once
  // they are there.
  const auto head_of = [](const GrokTokens& tokens, const request::RequestOptions&) {
    return http::Headers{{"Authorization", "Bearer " + tokens.access_token}, {"Accept", "text/event-stream"}};
  };
  auto opening = responses::open_signed_in_stream(fresh_tokens(std::move(cancel)), "Grok sign-in: ", std::move(x),
                                                  head_of);
  co_return co_await std::move(opening);
}

}  // namespace tavrin_agent::providers::grok
