// Model client for xAI's Grok models through the user's own Grok sign-in:
// Responses-protocol requests to "{base}/responses", authorised with the
// sign-in's OAuth access token (renewed shortly before it expires), always
// offering the provider's own web and X searches.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/providers/sign_in_token_source.hpp"
#include "agent/types.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"

namespace tavrin_agent::providers::grok {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using Json = tavrin_platform::Json;

// The xAI API root requests go to unless configured otherwise.
inline constexpr std::string_view kDefaultBaseUrl = "https://api.x.ai/v1";
inline constexpr std::string_view kDefaultModel = "grok-4.7";

class GrokProvider : public provider::Provider {
 public:
  // `model` defaults to "grok-4.7".
  explicit GrokProvider(std::shared_ptr<GrokTokenSource> tokens, std::optional<std::string> model = std::nullopt);

  // Another API root; every trailing "/" is removed.
  GrokProvider with_base_url(std::string_view url) &&;
  // Another OAuth issuer for renewals.
  GrokProvider with_issuer(std::string_view issuer) &&;

  std::string model;
  std::string base_url;
  Endpoints endpoints;
  std::shared_ptr<GrokTokenSource> tokens;
  std::shared_ptr<tavrin_platform::http::Client> client;
  const models::ModelInfo* model_info_ = nullptr;
  std::optional<types::ThinkingLevel> thinking;

  std::string provider_id() const override { return "grok"; }
  std::string model_id() const override { return model; }
  bool supports_images() const override { return true; }
  const models::ModelInfo* model_info() const override { return model_info_; }
  // A failure to obtain usable tokens is the reply's one event,
  // "Grok sign-in: {}", and no request is made.
  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override;

  // The JSON body for `request` (before the owner's hook sees it).
  Json body(const provider::ModelRequest& request) const;

  // The tokens for one reply, renewed and stored first when they are due.
  Task<tavrin_platform::Result<GrokTokens>> fresh_tokens(CancellationToken cancel = {}) const;
};

}  // namespace tavrin_agent::providers::grok
