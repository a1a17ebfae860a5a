// A loopback OAuth 2 issuer for sign-in tests (authorize, token, userinfo,
// revoke), built on TestHttpServer, and a fake browser that follows the
// authorize redirect to the sign-in's loopback callback.
//
//   FakeOAuthIssuer issuer(FakeOAuthIssuer::Paths::Grok);
//   issuer.id_claims = Json{{"sub", "u1"}, {"email", "a@b.c"}};
//   FakeBrowser browser;
//   auto tokens = run(grok::login(client, grok::Endpoints::at(issuer.url()), 5s, browser.opener()));
//
// The authorize endpoint remembers the PKCE challenge and redirect URI of
// each code it hands out; the token endpoint accepts a code once, only with
// the matching verifier, redirect URI and client id, and answers with JWTs
// built from the scripted claims (unsigned: the sign-ins never verify).
#pragma once

#include "support/fake_mcp_http.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "platform/http_client.hpp"
#include "provider-auth/browser_opener.hpp"
#include "support/test_http_server.hpp"

namespace tavrin_test {

// "{header}.{payload}.sig" with base64url JSON parts.
std::string make_jwt(const tavrin_platform::Json& claims);

// The fields of an application/x-www-form-urlencoded body or a query.
std::map<std::string, std::string> parse_form(std::string_view text);

class FakeOAuthIssuer {
 public:
  enum class Paths { Grok, ChatGpt };  // "/oauth2/..." or "/oauth/..."

  explicit FakeOAuthIssuer(Paths paths);

  std::string url() const { return server_.base_url(); }
  TestHttpServer& server() { return server_; }

  // What the token endpoint answers with (read when a request arrives).
  struct Script {
    std::optional<tavrin_platform::Json> id_claims;  // none: no "id_token"
    tavrin_platform::Json access_claims = tavrin_platform::Json::object();
    std::optional<std::string> refresh_token = std::string("refresh-1");
    tavrin_platform::Json expires_in = 3600;  // null: left out
    // Replaces the whole token answer when set.
    std::optional<ScriptedResponse> token_response;
    // The authorize endpoint denies the sign-in instead of giving a code.
    bool deny = false;
    ScriptedResponse userinfo = ScriptedResponse::json(200, "{}");
  };
  void script(Script s);

  // Token requests received, as parsed forms.
  std::vector<std::map<std::string, std::string>> token_forms() const;
  std::size_t userinfo_requests() const;
  std::string expected_client_id;  // checked when not empty

  // Protects an MCP endpoint at "/mcp" of this server with the tokens it
  // issues: `first_token` until the token endpoint hands out another, then
  // the last one handed out. Also publishes the protected-resource document
  // (RFC 9728) and this issuer's metadata (RFC 8414) that lead a client
  // from the endpoint to the token endpoint. Gives the endpoint's URL.
  std::string serve_mcp(std::string first_token);
  std::shared_ptr<FakeMcpHttp> mcp() const { return mcp_; }
  std::string token_path() const { return prefix_ + "/token"; }

  // The authorization-server metadata serve_mcp publishes, read at each
  // request, so a test can take out "code" or "S256" or add endpoints.
  void edit_metadata(const std::function<void(tavrin_platform::Json&)>& edit);
  // Answers 404 at `path` from now on (a metadata location switched off).
  void withdraw(const std::string& path);

  // Dynamic client registration (RFC 7591) at "{prefix}/register", named
  // in the metadata: each request body is kept and answered with the
  // client id "dyn-{n}" (or with `refusal` when set).
  void offer_registration(std::optional<ScriptedResponse> refusal = std::nullopt);
  std::vector<tavrin_platform::Json> registrations() const;

  // Appended to the authorize redirect as `iss` when set.
  std::optional<std::string> redirect_iss;

  // Device authorization (RFC 8628) at "{prefix}/device": answers
  // `code_answer`; token requests with the device grant take `polls` in
  // order, the last one repeating. Gives the endpoint's URL.
  std::string offer_device_flow(ScriptedResponse code_answer, std::vector<ScriptedResponse> polls);
  std::vector<std::map<std::string, std::string>> device_forms() const;

 private:
  ScriptedResponse authorize(const RecordedRequest& r);
  ScriptedResponse token(const RecordedRequest& r);

  struct Grant {
    std::string challenge;
    std::string redirect_uri;
  };
  mutable std::mutex mu_;
  Script script_;
  std::map<std::string, Grant> grants_;
  tavrin_platform::Json metadata_;
  std::optional<ScriptedResponse> registration_refusal_;
  std::vector<tavrin_platform::Json> registrations_;
  ScriptedResponse code_answer_;
  std::vector<ScriptedResponse> polls_;
  std::size_t polled_ = 0;
  std::vector<std::map<std::string, std::string>> device_forms_;
  std::vector<std::map<std::string, std::string>> forms_;
  std::size_t userinfo_ = 0;
  std::uint64_t next_code_ = 1;
  std::string prefix_;
  std::shared_ptr<FakeMcpHttp> mcp_;
  TestHttpServer server_;
};

// Plays the user's browser: opens the authorize URL, follows its redirect
// to the loopback callback and keeps the callback's answer.
class FakeBrowser {
 public:
  enum class Mode { Follow, Ignore, Fail };
  Mode mode = Mode::Follow;
  // Replaces the state of the callback URL (a forged callback).
  std::optional<std::string> forged_state;

  FakeBrowser();
  tavrin_provider_auth::BrowserOpener opener();

  struct Seen {
    std::string authorize_url;
    std::string callback_url;
    int callback_status = 0;
    std::string callback_body;
  };
  Seen seen() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavrin_test
