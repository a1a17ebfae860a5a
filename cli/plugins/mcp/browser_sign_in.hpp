// Signing in to a plugin's OAuth-protected MCP server through the user's
// browser: the authorization code grant with PKCE and a loopback redirect.
// The sign-in builds and returns the record to store; it stores nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plugins/mcp/sign_in_clock.hpp"
#include "platform/cancel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"
#include "provider-auth/browser_opener.hpp"

namespace tavrin::plugins {
class StoreHost;
struct OauthAuth;
}  // namespace tavrin::plugins

namespace tavrin::plugins::mcp {

using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

// The longest a browser sign-in waits for the redirect.
inline constexpr std::chrono::seconds kBrowserWait{300};
inline constexpr std::string_view kBrowserTimedOut = "Timed out waiting for the browser";

// What a plugin offers about its OAuth client.
struct ClientHint {
  std::optional<std::string> client_id;
  std::optional<std::string> client_secret;
  std::optional<std::string> token_variable;
  std::optional<std::string> client_id_variable;
  std::optional<std::string> client_secret_variable;

  // From the server's auth entry and the plugin's values: the entry's own
  // client id (or secret) unless blank, else the named variable's value
  // unless blank; used as written.
  static ClientHint from(const OauthAuth& auth, const std::map<std::string, std::string>& values);

  // What the user can do when the server registers no apps on the fly.
  std::string no_registration_advice(std::string_view display_name) const;
};

// The server's WWW-Authenticate challenge to an MCP "initialize" request,
// when it answers 401 with one made of visible ASCII and tabs. Never fails.
Task<std::optional<std::string>> challenge_of(tavrin_platform::http::Client& client, std::string server_url,
                                              tavrin_platform::CancellationToken token = {});

// Whether the value of TAVRIN_OAUTH_NO_BROWSER asks for the sign-in page
// to be fetched instead of opened: exactly "1".
bool fetches_page_instead(const char* value);

// The scopes the sign-in asks for: the plugin's own when it names any,
// else the challenge's and the resource's, else the authorization
// server's; "offline_access" added when that server offers it.
std::vector<std::string> choose_scopes(const std::vector<std::string>& plugin_scopes,
                                       const std::optional<std::string>& challenge_scope,
                                       const std::vector<std::string>& resource_scopes,
                                       const std::vector<std::string>& server_scopes);

struct BrowserSignInOptions {
  SignInClock clock;
  std::chrono::seconds wait = kBrowserWait;
  // Shows the authorization page; empty: fetched when TAVRIN_OAUTH_NO_BROWSER
  // is "1", else opened in the default browser.
  tavrin_provider_auth::BrowserOpener open;
};

// The sign-in record ("client_id", "signed_in_at", "tokens"), or a sentence
// for the user. Every request goes through the host's MCP HTTP client.
Task<Result<Json>> sign_in(StoreHost& host, std::string server_url, std::vector<std::string> scopes,
                           std::string display_name, ClientHint hint, BrowserSignInOptions options = {});

}  // namespace tavrin::plugins::mcp
