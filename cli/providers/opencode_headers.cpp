/*
 * Sets the headers on its own copy of a request, then passes that copy to the wrapped client.
 */
#include "cli/providers/opencode_headers.hpp"

namespace tavrin::providers {

void OpenCodeHeaders::add_headers(tavrin_agent::provider::ModelRequest& request) {
  auto& headers = request.options.headers;
  headers["User-Agent"] = std::string(kOpenCodeUserAgent);
  if (request.options.session_id) headers["x-opencode-session"] = *request.options.session_id;
}

tavrin_platform::Task<tavrin_agent::provider::AssistantStream> OpenCodeHeaders::stream(
    tavrin_agent::provider::ModelRequest request, tavrin_platform::CancellationToken cancel) {
  add_headers(request);
  // inner is read through this, so the wrapper must still exist when the coroutine gets here.
  co_return co_await inner->stream(std::move(request), std::move(cancel));
}

}  // namespace tavrin::providers
