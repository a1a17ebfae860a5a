// The daemon's side of the browser sign-ins: runs the Grok or ChatGPT
// sign-in with the process's HTTP client and stores the tokens in the
// credential record.
#pragma once

#include <memory>

#include "cli/config/credential_host.hpp"
#include "cli/providers/env_url.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/browser_opener.hpp"
#include "provider-auth/chatgpt_sign_in.hpp"
#include "provider-auth/grok_sign_in.hpp"

namespace tavrin::provider_auth {

using providers::env_url;

// TAVRIN_GROK_ISSUER when set, else the default Grok issuer.
tavrin_provider_auth::grok::Endpoints grok_endpoints();

// Signs in to Grok and stores the tokens as the "grok" entry; a storing
// failure is its error's text. `cancel` ends the sign-in ("Sign-in
// cancelled") and nothing is stored.
tavrin_platform::Task<tavrin_platform::Result<credentials::GrokTokens>> connect_grok(
    std::shared_ptr<app::CredentialHost> app, tavrin_provider_auth::BrowserOpener open,
    tavrin_platform::CancellationToken cancel = {});

// The same for ChatGPT ("chatgpt" entry). `setup` is the fixed issuer and
// port except in tests.
tavrin_platform::Task<tavrin_platform::Result<credentials::ChatGptTokens>> connect_chatgpt(
    std::shared_ptr<app::CredentialHost> app, tavrin_provider_auth::BrowserOpener open,
    tavrin_platform::CancellationToken cancel = {}, tavrin_provider_auth::chatgpt::Setup setup = {});

}  // namespace tavrin::provider_auth
