// Model client for endpoints that speak the Responses protocol with an API
// key (OpenCode models among them): one streamed POST to
// "{base}/responses" whose reply the shared Responses reader turns into
// assistant events.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/types.hpp"
#include "platform/http_client.hpp"

namespace tavrin_agent::providers::openai_responses {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;
using Json = tavrin_platform::Json;

class OpenAiResponsesProvider : public provider::Provider {
 public:
  // Trailing "/" of `base_url` are removed.
  OpenAiResponsesProvider(std::string provider_id, std::string base_url, std::string api_key, std::string model);

  std::string provider_id_;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::shared_ptr<tavrin_platform::http::Client> client;
  const models::ModelInfo* model_info_ = nullptr;
  bool supports_images_ = true;
  std::optional<types::ThinkingLevel> thinking;
  std::uint32_t max_retries = 2;
  std::uint64_t max_retry_delay_ms = 60000;

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model; }
  bool supports_images() const override { return supports_images_; }
  const models::ModelInfo* model_info() const override { return model_info_; }
  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override;

  // The JSON body for `request` (before the owner's hook sees it).
  Json body(const provider::ModelRequest& request) const;
};

}  // namespace tavrin_agent::providers::openai_responses
