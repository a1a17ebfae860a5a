// Model client for OpenAI models through the user's ChatGPT subscription:
// Responses-protocol requests to the ChatGPT backend, authorised with the
// sign-in's OAuth access token and account id (renewed shortly before the
// token expires), always offering the backend's own web search.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/providers/sign_in_token_source.hpp"
#include "agent/request.hpp"
#include "agent/types.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace tavrin_agent::providers::chatgpt {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using Json = tavrin_platform::Json;

// The backend's Responses endpoint.
inline constexpr std::string_view kBackendUrl = "https://chatgpt.com/backend-api/codex/responses";
inline constexpr std::string_view kDefaultModel = "gpt-6-sol";

class ChatGptProvider : public provider::Provider {
 public:
  // `model` defaults to "gpt-6-sol".
  explicit ChatGptProvider(std::shared_ptr<TokenSource> tokens, std::optional<std::string> model = std::nullopt);

  std::string model;
  std::shared_ptr<TokenSource> tokens;
  std::shared_ptr<tavrin_platform::http::Client> client;
  const models::ModelInfo* model_info_ = nullptr;
  std::optional<types::ThinkingLevel> thinking;
  // Where replies and renewals go: settings holding the backend endpoint
  // and the sign-in issuer, which only tests change.
  std::string backend_url{kBackendUrl};
  tavrin_provider_auth::chatgpt::Endpoints token_endpoints = tavrin_provider_auth::chatgpt::Endpoints::openai();

  std::string provider_id() const override { return "chatgpt"; }
  std::string model_id() const override { return model; }
  bool supports_images() const override { return true; }
  const models::ModelInfo* model_info() const override { return model_info_; }
  // A failure to obtain usable tokens is the reply's one event,
  // "ChatGPT sign-in: {}", and no request is made.
  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override;

  // The JSON body for `request` (before the owner's hook sees it).
  Json body(const provider::ModelRequest& request) const;

  // The tokens for one reply, renewed and stored first when they are due.
  Task<tavrin_platform::Result<ChatGptTokens>> fresh_tokens(CancellationToken cancel = {}) const;
};

// The client's own headers, before those of the options: the bearer token,
// the account, the beta flag, the calling application, the accepted type
// and the session id when the options carry one. No "User-Agent".
tavrin_platform::http::Headers request_headers(const ChatGptTokens& tokens, const request::RequestOptions& options);

// The POST of `body` to `url` with those headers, then the options'
// headers and time limit. Sends nothing; a header the HTTP layer refuses
// makes the send fail.
tavrin_platform::http::Request build_request(std::string url, const ChatGptTokens& tokens,
                                             const request::RequestOptions& options, const Json& body);

}  // namespace tavrin_agent::providers::chatgpt
