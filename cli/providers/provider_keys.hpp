// Connecting the API-key provider kinds: the key is tried with one cheap
// authenticated request to the provider (its answer's body is never read)
// and stored only when the provider accepts it. Disconnecting removes any
// kind's entry; for Grok the refresh token is also revoked at the issuer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/config/credential_host.hpp"
#include "platform/http_client.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::provider_auth {

using tavrin_platform::Result;
using tavrin_platform::Task;

// Nothing on success, else the message shown to the user.
using Check = std::optional<std::string>;

Task<Check> connect_deepseek(app::CredentialHost& host, std::string key, std::optional<std::string> base_url);
Task<Check> connect_anthropic(app::CredentialHost& host, std::string key, std::optional<std::string> base_url);
Task<Check> connect_opencode(app::CredentialHost& host, std::string key, std::optional<std::string> base_url);
Task<Check> connect_opencode_go(app::CredentialHost& host, std::string key, std::optional<std::string> base_url);

// 401 and 403 refuse the key, 2xx accepts it, anything else is reported.
Task<Check> check_key(app::CredentialHost& host, std::string label, tavrin_platform::http::Request request);
// As check_key, except that 403 means "no subscription" for OpenCode Go
// and counts as a valid key otherwise.
Task<Check> check_opencode_key(app::CredentialHost& host, std::string label, tavrin_platform::http::Request request,
                               bool go);

// Stores the kind's key record (one of the four API-key kinds), stamped now.
Check save_api_key(app::CredentialHost& host, std::string_view kind, std::string key,
                   std::optional<std::string> base_url);

// Removes the kind's entry (one of the six kinds, else "Unknown provider
// {}"); a removed Grok entry has its refresh token revoked in a task of
// its own on `ex`.
Check disconnect(app::CredentialHost& host, std::string_view kind, tavrin_platform::Executor ex);

// None for an absent or blank URL; the trimmed URL without trailing "/"
// when it starts with "http://" or "https://"; otherwise an error.
Result<std::optional<std::string>> custom_base_url(const std::optional<std::string>& url);

// Without trailing "/" and then without one trailing "/v1".
std::string opencode_root(std::string_view url);

}  // namespace tavrin::provider_auth
