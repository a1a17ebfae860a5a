// The OAuth side of an MCP HTTP server: finding its authorization server
// (protected-resource metadata, RFC 9728; authorization-server metadata,
// RFC 8414; fixed endpoints as the last resort), dynamic client
// registration (RFC 7591), the PKCE authorization URL (RFC 7636), checking
// the callback, the code exchange, renewing the access token with the
// refresh token, and reading the credentials back.
//
// Tokens are only ever sent to https locations, or over http when both the
// location and the MCP server are on this machine; a location on another
// internal address (private, link-local) is refused. No token, secret or
// code appears in an error text or a log line.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace tavrin_platform::mcp {

// A failure of the authorization state; the text starts with its kind
// ("OAuth token refresh failed: ...", "Registration failed: ...").
class AuthError : public std::runtime_error {
 public:
  enum class Kind { Metadata, Registration, Authorization, Exchange, Refresh, RefreshRejected, Credentials, Pkce };
  AuthError(Kind kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

struct AuthServerMetadata {
  std::string issuer;  // empty for the fixed endpoints
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  // None when the metadata does not list them.
  std::optional<std::vector<std::string>> response_types_supported;
  std::optional<std::vector<std::string>> code_challenge_methods_supported;
  // The server names itself in every authorization response (RFC 9207).
  bool iss_parameter_supported = false;
};

struct Discovery {
  AuthServerMetadata metadata;
  // The `resource` of the protected-resource metadata, when one was found.
  std::optional<std::string> resource;
  std::vector<std::string> resource_scopes;   // its `scopes_supported`
  std::optional<std::string> challenge_scope;  // `scope` of the challenge
  std::vector<std::string> fetched;            // every location requested, in order
};

// A token endpoint's answer: any JSON value, or else UTF-8 form fields
// ("+" a space, percent escapes decoded, a later field replacing an earlier
// one) with `expires_in` and `refresh_token_expires_in` as numbers when
// they are unsigned decimal integers that fit 64 bits. None when it is
// neither, or holds no field.
std::optional<Json> parse_token_body(std::string_view body);

// An authorization server's metadata document (RFC 8414): none unless it is
// a JSON object naming both endpoints as texts.
std::optional<AuthServerMetadata> read_auth_server_metadata(std::string_view body);

// What a protected-resource metadata document (RFC 9728) says: none unless
// it is a JSON object whose `resource` is a text. Lists keep only texts.
struct ResourceMetadata {
  std::string resource;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> authorization_servers;
};
std::optional<ResourceMetadata> read_resource_metadata(std::string_view body);

// A dynamic client registration's answer (RFC 7591): the client, or
// AuthError(Registration) for a status other than 2xx or an answer that
// names no client id.
struct Registration {
  std::string client_id;
  std::optional<std::string> client_secret;
};
Registration read_registration_answer(int status, std::string_view body);

// A token endpoint's answer to a grant: the tokens, "token_type" set to
// "bearer" when they name none as a text. Throws AuthError of `kind`
// (Exchange or Refresh) with the server's description for a status other
// than 2xx or an answer without a text `access_token`; a refused refresh
// ("invalid_grant") is RefreshRejected.
Json read_token_answer(int status, std::string_view body, AuthError::Kind kind);

// The parameters of an authorization callback: its URL, or just its query.
// Values are percent-decoded; a "#" ends the query.
struct Callback {
  std::optional<std::string> code, state, error, description, iss;
};
Callback read_callback(std::string_view callback);

// The `resource_metadata` and `scope` parameters of a WWW-Authenticate value.
struct Challenge {
  std::optional<std::string> resource_metadata;
  std::optional<std::string> scope;
};
Challenge parse_challenge(std::string_view www_authenticate);

// Whether a token or a discovery request may go to `location` for the MCP
// server at `server_url`: https to a public host, or anything on this
// machine when the server is on it too. None when allowed, else why not.
std::optional<std::string> refused_location(std::string_view location, std::string_view server_url);

// Finds the authorization server of the MCP server at `server_url`.
// `challenge` is the server's WWW-Authenticate value when the caller has
// one. Throws AuthError(Metadata) when a discovery request cannot be made;
// a server without any metadata gets the fixed endpoints.
Task<Discovery> discover(http::Client& client, std::string server_url, std::optional<std::string> challenge,
                         CancellationToken token);

struct Credentials {
  std::string client_id;
  std::optional<Json> tokens;  // the token response (RFC 6749 5.1) as a JSON object
};

struct RegistrationRequest {
  std::string client_name;
  std::string redirect_uri;
  std::vector<std::string> scopes;
  std::string application_type = "native";
};

class AuthState {
 public:
  // Unix seconds, for the expiry of access tokens.
  using Clock = std::function<double()>;

  AuthState(std::shared_ptr<http::Client> client, std::string server_url, Discovery discovery);
  // Runs discovery, then builds the state.
  static Task<std::shared_ptr<AuthState>> create(std::shared_ptr<http::Client> client, std::string server_url,
                                                 std::optional<std::string> challenge, CancellationToken token);

  const Discovery& discovery() const { return discovery_; }
  const std::string& server_url() const { return server_url_; }
  void set_clock(Clock clock);

  // A client registered beforehand; `secret` authenticates it at the token
  // endpoint (Basic, or in the body when the server only takes that).
  void set_client(std::string client_id, std::optional<std::string> secret = std::nullopt);
  // Registers a public client; its id becomes this state's client.
  Task<std::string> register_client(RegistrationRequest request, CancellationToken token);

  // Throws AuthError when the metadata offers no authorization code or no
  // S256 code challenge; the check authorization_url makes first.
  void check_metadata() const;
  // Starts an authorization: a fresh state value and PKCE verifier, and the
  // URL to open. Throws AuthError(Pkce) when the server offers no S256.
  std::string authorization_url(std::string redirect_uri, const std::vector<std::string>& scopes);
  // Checks a callback (its URL or just its query) against the authorization
  // started last, then exchanges its code for tokens.
  Task<void> complete(std::string_view callback, CancellationToken token);

  // Restores credentials; `tokens` must be a token response with a text
  // `access_token` and `token_type` (else AuthError(Credentials)).
  void set_credentials(std::string client_id, Json tokens);
  Credentials credentials() const;

  // The access token to send, renewed first when it has expired and can be
  // renewed. One renewal runs at a time; the others wait for its token.
  Task<std::string> bearer(CancellationToken token);
  // After a request with `rejected` was refused with 401: renews unless
  // another task already did. Throws AuthError when it cannot renew.
  Task<void> renew_after_rejection(std::string rejected, CancellationToken token);
  std::optional<std::string> current_token() const;

 private:
  struct Pending {
    std::string state;
    std::string verifier;
    std::string redirect_uri;
  };
  Task<void> refresh(CancellationToken token);
  Task<Json> token_request(std::vector<std::pair<std::string, std::string>> fields, AuthError::Kind kind,
                           CancellationToken token);
  void store_tokens(Json tokens);
  bool expired_locked() const;

  std::shared_ptr<http::Client> client_;
  std::string server_url_;
  Discovery discovery_;
  AsyncMutex renew_lock_;

  mutable std::mutex mu_;
  Clock clock_;
  std::string client_id_;
  std::optional<std::string> client_secret_;
  std::optional<Json> tokens_;
  std::optional<double> expires_at_;
  std::optional<Pending> pending_;
};

}  // namespace tavrin_platform::mcp
