/*
 * Obtains ChatGPT tokens by giving the shared token step a source and a callable that refreshes
 * with the current refresh token.
 */
#include "agent/providers/chatgpt_token_source.hpp"

#include "agent/providers/token_step.hpp"

namespace tavrin_agent::providers::chatgpt {

namespace http = tavrin_platform::http;
using tavrin_platform::CancellationToken;
using tavrin_platform::Result;
using tavrin_platform::Task;
using tavrin_provider_auth::chatgpt::Endpoints;

namespace {

// Holds its own client, endpoints and cancellation token, because the arguments of
// fresh_tokens_from are moved away before the step runs.
struct Renewal {
  std::shared_ptr<http::Client> client;
  Endpoints endpoints;
  CancellationToken cancel;
  Task<Result<ChatGptTokens>> operator()(const ChatGptTokens& current) const {
    // The client is handed over dereferenced, so the shared pointer held here has to stay alive
    // until the refresh ends.
    return tavrin_provider_auth::chatgpt::refresh(*client, endpoints, current.refresh_token, cancel);
  }
};

}  // namespace

Task<Result<ChatGptTokens>> fresh_tokens_from(std::shared_ptr<TokenSource> source,
                                              std::shared_ptr<http::Client> client, Endpoints endpoints,
                                              CancellationToken cancel) {
  Renewal renewal{std::move(client), std::move(endpoints), std::move(cancel)};
  auto step = token_step::run<ChatGptTokens>(std::move(source), std::move(renewal));
  co_return co_await std::move(step);
}

}  // namespace tavrin_agent::providers::chatgpt
