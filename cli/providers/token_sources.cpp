#include "cli/providers/token_sources.hpp"

namespace tavrin::providers {

using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

Task<Result<credentials::GrokTokens>> AppGrokTokenSource::tokens() {
  std::optional<credentials::GrokTokens> copy;
  app->read_credentials([&](const credentials::Credentials& c) { copy = c.grok; });
  if (!copy) co_return Error{"Grok is not connected"};
  co_return std::move(*copy);
}

Task<Result<void>> AppGrokTokenSource::store(credentials::GrokTokens tokens) {
  co_return app->update_credentials("grok", [&](credentials::Credentials& c) { c.grok = std::move(tokens); });
}

Task<Result<credentials::ChatGptTokens>> AppTokenSource::tokens() {
  std::optional<credentials::ChatGptTokens> copy;
  app->read_credentials([&](const credentials::Credentials& c) { copy = c.chatgpt; });
  if (!copy) co_return Error{"ChatGPT is not connected"};
  co_return std::move(*copy);
}

Task<Result<void>> AppTokenSource::store(credentials::ChatGptTokens tokens) {
  co_return app->update_credentials("chatgpt", [&](credentials::Credentials& c) { c.chatgpt = std::move(tokens); });
}

}  // namespace tavrin::providers
