// The token sources of the Grok and ChatGPT clients: they read the current
// "grok" or "chatgpt" entry of the credential record before each request
// and store refreshed tokens through the application state, so a refresh
// is saved, synced and announced like every other credential change.
#pragma once

#include <memory>

#include "agent/providers/chatgpt_token_source.hpp"
#include "agent/providers/grok_token_source.hpp"
#include "cli/config/credential_host.hpp"

namespace tavrin::providers {

class AppGrokTokenSource : public tavrin_agent::providers::grok::GrokTokenSource {
 public:
  explicit AppGrokTokenSource(std::shared_ptr<app::CredentialHost> app) : app(std::move(app)) {}

  // A copy of the entry, expired or not; "Grok is not connected" without one.
  tavrin_platform::Task<tavrin_platform::Result<credentials::GrokTokens>> tokens() override;
  tavrin_platform::Task<tavrin_platform::Result<void>> store(credentials::GrokTokens tokens) override;
  tavrin_platform::AsyncMutex renewal_lock() const override { return app->renewal_lock("grok"); }

  std::shared_ptr<app::CredentialHost> app;
};

class AppTokenSource : public tavrin_agent::providers::chatgpt::TokenSource {
 public:
  explicit AppTokenSource(std::shared_ptr<app::CredentialHost> app) : app(std::move(app)) {}

  // A copy of the entry, expired or not; "ChatGPT is not connected" without one.
  tavrin_platform::Task<tavrin_platform::Result<credentials::ChatGptTokens>> tokens() override;
  tavrin_platform::Task<tavrin_platform::Result<void>> store(credentials::ChatGptTokens tokens) override;
  tavrin_platform::AsyncMutex renewal_lock() const override { return app->renewal_lock("chatgpt"); }

  std::shared_ptr<app::CredentialHost> app;
};

}  // namespace tavrin::providers
