/*
 * Runs the Grok and ChatGPT sign-ins and hands both results to one shared last step. Each connect
 * function awaits its login, then calls keep with the kind's name and a pointer to its member of
 * Credentials. keep alone decides whether the record changes, and returns either the tokens or the
 * first error met.
 */
#include "cli/providers/provider_auth.hpp"

#include "provider-auth/callback_pages.hpp"

namespace tavrin::provider_auth {

namespace pa = tavrin_provider_auth;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

// Sign-in and the revoke request on disconnect both go through here, so they follow the same
// issuer setting.
pa::grok::Endpoints grok_endpoints() {
  if (auto issuer = env_url("TAVRIN_GROK_ISSUER")) return pa::grok::Endpoints::at(*issuer);
  return pa::grok::Endpoints::xai();
}

namespace {

// Stores the tokens of a finished sign-in as the kind's entry, unless the
// sign-in was cancelled meanwhile; a storing failure is the result.
template <class Tokens>
Result<Tokens> keep(app::CredentialHost& app, std::string_view kind,
                    std::optional<Tokens> credentials::Credentials::*entry, Result<Tokens> tokens,
                    const tavrin_platform::CancellationToken& cancel) {
  if (!tokens) return tokens.error();
  // Checked after the login has ended, since cancellation may come between its success and the
  // store; without this, tokens of an abandoned sign-in would be saved.
  if (cancel.is_cancelled()) return Error{std::string(pa::kSignInCancelled)};
  // The tokens are copied into the record, not moved, because the same object is returned below.
  auto stored = app.update_credentials(kind, [&](credentials::Credentials& c) { c.*entry = *tokens; });
  if (!stored) return stored.error();
  return tokens;
}

}  // namespace

Task<Result<credentials::GrokTokens>> connect_grok(std::shared_ptr<app::CredentialHost> app,
                                                    pa::BrowserOpener open, tavrin_platform::CancellationToken cancel) {
  auto client = app->http_client();
  auto tokens = co_await pa::grok::login(*client, grok_endpoints(), pa::grok::kSignInLimit, std::move(open), cancel);
  co_return keep(*app, "grok", &credentials::Credentials::grok, std::move(tokens), cancel);
}

Task<Result<credentials::ChatGptTokens>> connect_chatgpt(std::shared_ptr<app::CredentialHost> app,
                                                          pa::BrowserOpener open,
                                                          tavrin_platform::CancellationToken cancel,
                                                          pa::chatgpt::Setup setup) {
  auto client = app->http_client();
  auto tokens =
      co_await pa::chatgpt::login(*client, pa::chatgpt::kSignInLimit, std::move(open), cancel, std::move(setup));
  co_return keep(*app, "chatgpt", &credentials::Credentials::chatgpt, std::move(tokens), cancel);
}

}  // namespace tavrin::provider_auth
