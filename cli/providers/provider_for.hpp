// Turns a provider kind into a ready model client: checks that the kind is
// connected, copies its key (or hands over a token source), settles the
// model and API root from the caller, the environment and the defaults,
// and picks the client that speaks the kind's wire protocol. Nothing is
// cached: every call reads the credential record and the environment.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/provider.hpp"
#include "agent/types.hpp"
#include "cli/config/credential_host.hpp"
#include "cli/model/bot.hpp"
#include "platform/result.hpp"

namespace tavrin::providers {

using ProviderHandle = std::shared_ptr<tavrin_agent::provider::Provider>;

// The client of `kind` ("Unknown provider {}", "{Name} is not connected",
// or the OpenCode refusal). A blank model means none.
tavrin_platform::Result<ProviderHandle> provider_for(std::shared_ptr<app::CredentialHost> app,
                                                     std::string_view kind,
                                                     std::optional<std::string_view> model,
                                                     std::optional<tavrin_agent::types::ThinkingLevel> thinking);

// The client of the bot's provider kind, model and reasoning level.
tavrin_platform::Result<ProviderHandle> provider_for_bot(std::shared_ptr<app::CredentialHost> app,
                                                         const model::Bot& bot);

// The client of an OpenCode kind ("opencode" or "opencode-go") wrapped in
// OpenCodeHeaders; the protocol follows the model's name.
tavrin_platform::Result<ProviderHandle> opencode_provider(std::string_view kind, std::string_view base_url,
                                                          std::string api_key, std::string model,
                                                          std::optional<tavrin_agent::types::ThinkingLevel> thinking);

}  // namespace tavrin::providers
