/*
 * Runs a browser sign-in for Grok or ChatGPT and writes the resulting tokens to the credential
 * record. Both connect functions take the same path: login, error check, cancellation check,
 * store, return. An error at one step ends the coroutine there, so tokens reach the caller only
 * after update_credentials has succeeded.
 */
#include "cli/provider_auth.hpp"

#include "provider-auth/callback_pages.hpp"

namespace tavrin::provider_auth {

namespace pa = tavrin_provider_auth;
using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

pa::grok::Endpoints grok_endpoints() {
  if (auto issuer = env_url("TAVRIN_GROK_ISSUER")) return pa::grok::Endpoints::at(*issuer);
  return pa::grok::Endpoints::xai();
}

Task<Result<credentials::GrokTokens>> connect_grok(std::shared_ptr<app::CredentialHost> app,
                                                    pa::BrowserOpener open, tavrin_platform::CancellationToken cancel) {
  auto client = app->http_client();
  auto tokens = co_await pa::grok::login(*client, grok_endpoints(), pa::grok::kSignInLimit, std::move(open), cancel);
  if (!tokens) co_return tokens.error();
  // Cancellation can arrive just as the login finishes, so it is asked about again before anything
  // is written.
  if (cancel.is_cancelled()) co_return Error{std::string(pa::kSignInCancelled)};
  // A copy for the record, since the tokens themselves are moved to the caller at the end.
  const credentials::GrokTokens record = *tokens;
  auto stored = app->update_credentials("grok", [&](credentials::Credentials& c) { c.grok = record; });
  if (!stored) co_return stored.error();
  co_return std::move(*tokens);
}

Task<Result<credentials::ChatGptTokens>> connect_chatgpt(std::shared_ptr<app::CredentialHost> app,
                                                          pa::BrowserOpener open,
                                                          tavrin_platform::CancellationToken cancel,
                                                          pa::chatgpt::Setup setup) {
  auto client = app->http_client();
  auto tokens =
      co_await pa::chatgpt::login(*client, pa::chatgpt::kSignInLimit, std::move(open), cancel, std::move(setup));
  if (!tokens) co_return tokens.error();
  // Same second check as in connect_grok: a cancellation seen here leaves the record untouched.
  if (cancel.is_cancelled()) co_return Error{std::string(pa::kSignInCancelled)};
  const credentials::ChatGptTokens record = *tokens;
  auto stored = app->update_credentials("chatgpt", [&](credentials::Credentials& c) { c.chatgpt = record; });
  if (!stored) co_return stored.error();
  co_return std::move(*tokens);
}

}  // namespace tavrin::provider_auth
