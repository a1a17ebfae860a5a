/*
 * Serves a sign-in's tokens from the shared credential record, with one class body for both token
 * types. The type picks its entry at compile time through entry_of, and the entry's member pointer
 * tells tokens() and store() which field to read or replace. Nothing is cached here, so a refresh
 * saved by one source is seen by the next tokens() call of another on the same host.
 */
#include "cli/providers/token_sources.hpp"

namespace tavrin::providers {

using tavrin_platform::Error;
using tavrin_platform::Result;
using tavrin_platform::Task;

namespace {

template <class Tokens>
const SignInEntry<Tokens>& entry_of();

template <>
const SignInEntry<credentials::GrokTokens>& entry_of() {
  static const SignInEntry<credentials::GrokTokens> entry{"grok", "Grok is not connected",
                                                          &credentials::Credentials::grok};
  return entry;
}

template <>
const SignInEntry<credentials::ChatGptTokens>& entry_of() {
  static const SignInEntry<credentials::ChatGptTokens> entry{"chatgpt", "ChatGPT is not connected",
                                                             &credentials::Credentials::chatgpt};
  return entry;
}

}  // namespace

template <class Tokens>
Task<Result<Tokens>> AppSignInTokenSource<Tokens>::tokens() {
  const auto& entry = entry_of<Tokens>();
  std::optional<Tokens> copy;
  app->read_credentials([&](const credentials::Credentials& c) { copy = c.*entry.member; });
  if (!copy) co_return Error{std::string(entry.not_connected)};
  co_return std::move(*copy);
}

template <class Tokens>
Task<Result<void>> AppSignInTokenSource<Tokens>::store(Tokens tokens) {
  const auto& entry = entry_of<Tokens>();
  // Assigning to the optional fills an absent entry as well as replacing an old one.
  co_return app->update_credentials(entry.kind, [&](credentials::Credentials& c) { c.*entry.member = std::move(tokens); });
}

template <class Tokens>
tavrin_platform::AsyncMutex AppSignInTokenSource<Tokens>::renewal_lock() const {
  // Asked of the host by kind, so separate sources on one host name the same lock.
  return app->renewal_lock(entry_of<Tokens>().kind);
}

// The member bodies are visible only here, so a further token type needs its own entry_of and a
// line here.
template class AppSignInTokenSource<credentials::GrokTokens>;
template class AppSignInTokenSource<credentials::ChatGptTokens>;

}  // namespace tavrin::providers
