/*
 * Builds one request for the Responses protocol and hands back the stream of its reply. stream()
 * takes the JSON from body(), shows it to the request's hook, awaits the key and moves everything
 * into one Exchange. responses::open_stream then runs that exchange as a separate task, so the
 * caller gets the stream before the reply has been read.
 */
#include "agent/providers/openai_responses.hpp"

#include "agent/providers/responses.hpp"
#include "agent/providers/streaming.hpp"
#include "agent/transform.hpp"
#include "platform/text.hpp"

namespace tavrin_agent::providers::openai_responses {

namespace http = tavrin_platform::http;

OpenAiResponsesProvider::OpenAiResponsesProvider(std::string id, std::string base, std::string key,
                                                 std::string model_id)
    : provider_id_(std::move(id)),
      base_url(tavrin_platform::text::without_trailing_slashes(base)),
      api_key(std::move(key)),
      model(std::move(model_id)),
      client(std::make_shared<http::Client>()) {
  model_info_ = models::find(provider_id_, model);
  // A model without a table entry counts as accepting images; only a known entry can turn them
  // off.
  supports_images_ = model_info_ ? model_info_->supports_images : true;
}

Json OpenAiResponsesProvider::body(const provider::ModelRequest& request) const {
  transform::TransformTarget target{provider_id_, model, {}, supports_images_};
  Json out = responses::base_body(model, request, transform::transform_messages(request.messages, target));
  if (!request.tools.empty()) responses::add_tools(out, Json::array(), request.tools);
  if (thinking) {
    // "reasoning" is left out unless clamping yields a level and the effort table has a name for
    // it.
    if (auto level = models::clamp_thinking(model_info_, *thinking))
      if (auto effort = effort_for(responses::kEfforts, *level)) out["reasoning"] = Json{{"effort", *effort}};
  }
  return out;
}

Task<provider::AssistantStream> OpenAiResponsesProvider::stream(provider::ModelRequest request,
                                                                CancellationToken cancel) {
  Json b = body(request);
  request::RequestOptions options = request.options;
  // The hook gets the same object that is moved into the exchange below, so it has to run before
  // that move.
  if (options.hooks) options.hooks->on_request(b);
  const std::string key = co_await options.api_key(api_key);
  responses::Exchange x;
  x.url = base_url + "/responses";
  x.head = {{"Authorization", "Bearer " + key},
            {"Accept", "text/event-stream"},
            {"User-Agent", std::string(kUserAgent)}};
  x.body = std::move(b);
  x.options = std::move(options);
  x.client = client;
  x.cancel = std::move(cancel);
  x.label = provider_id_;
  x.info = model_info_;
  x.max_retries = max_retries;
  x.max_retry_delay_ms = max_retry_delay_ms;
  auto opening = responses::open_stream(std::move(x));
  co_return co_await std::move(opening);
}

}  // namespace tavrin_agent::providers::openai_responses
