// The wrapper around every client built for an OpenCode kind: each request
// carries the program's User-Agent and, when the request has a session, the
// session as "x-opencode-session". Everything else is the inner client's.
#pragma once

#include <memory>
#include <string>

#include "agent/provider.hpp"
#include "platform/version.hpp"

namespace tavrin::providers {

inline constexpr std::string_view kOpenCodeUserAgent = "tavrin/" TAVRIN_VERSION;

class OpenCodeHeaders : public tavrin_agent::provider::Provider {
 public:
  explicit OpenCodeHeaders(std::shared_ptr<tavrin_agent::provider::Provider> inner) : inner(std::move(inner)) {}

  std::string provider_id() const override { return inner->provider_id(); }
  std::string model_id() const override { return inner->model_id(); }
  bool supports_images() const override { return inner->supports_images(); }
  const tavrin_agent::models::ModelInfo* model_info() const override { return inner->model_info(); }
  tavrin_platform::Task<tavrin_agent::provider::AssistantStream> stream(
      tavrin_agent::provider::ModelRequest request, tavrin_platform::CancellationToken cancel) override;

  // The request with the two headers set (replacing entries of those names).
  static void add_headers(tavrin_agent::provider::ModelRequest& request);

  std::shared_ptr<tavrin_agent::provider::Provider> inner;
};

}  // namespace tavrin::providers
