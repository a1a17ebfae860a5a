// The token sources of the sign-in based clients (Grok, ChatGPT): they read
// the current "grok" or "chatgpt" entry of the credential record before
// each request and store refreshed tokens through the application state,
// so a refresh is saved, synced and announced like every other credential
// change. One shape; the entry each reads is its configuration.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "agent/providers/sign_in_token_source.hpp"
#include "cli/config/credential_host.hpp"

namespace tavrin::providers {

// Which credential entry a sign-in's tokens live in.
template <class Tokens>
struct SignInEntry {
  std::string_view kind;           // the entry's kind, also its renewal lock's name
  std::string_view not_connected;  // the error text without an entry
  std::optional<Tokens> credentials::Credentials::*member;
};

template <class Tokens>
class AppSignInTokenSource : public tavrin_agent::providers::SignInTokenSource<Tokens> {
 public:
  explicit AppSignInTokenSource(std::shared_ptr<app::CredentialHost> app) : app(std::move(app)) {}

  // A copy of the entry, expired or not; "{Name} is not connected" without one.
  tavrin_platform::Task<tavrin_platform::Result<Tokens>> tokens() override;
  tavrin_platform::Task<tavrin_platform::Result<void>> store(Tokens tokens) override;
  tavrin_platform::AsyncMutex renewal_lock() const override;

  std::shared_ptr<app::CredentialHost> app;
};

using AppGrokTokenSource = AppSignInTokenSource<credentials::GrokTokens>;
using AppTokenSource = AppSignInTokenSource<credentials::ChatGptTokens>;

}  // namespace tavrin::providers
