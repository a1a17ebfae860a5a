/*
 * Answers the requests of an OAuth sign-in from a scripted state and plays the browser that
 * carries the code back. `authorize` stores a grant under a new code, and `token` looks that grant
 * up, checks it against the verifier and erases it before building the answer. After `serve_mcp`,
 * a successful token answer also changes the token the MCP endpoint accepts. Server handlers and
 * test calls share the script, grants and recorded forms under `mu_`. Call `serve_mcp` before
 * `edit_metadata` or `offer_registration`, because it builds the metadata anew and drops earlier
 * changes to it.
 */
#include "support/fake_oauth_issuer.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "platform/base64.hpp"
#include "platform/mcp/oauth.hpp"
#include "platform/url_encoding.hpp"

namespace tavrin_test {

namespace url = tavrin_platform::url;
using tavrin_platform::Json;

// The third part is a fixed text, so the result has the shape of a JWT but no signature that could
// be checked.
std::string make_jwt(const Json& claims) {
  return tavrin_platform::base64url(R"({"alg":"none","typ":"JWT"})") + "." + tavrin_platform::base64url(claims.dump()) + ".sig";
}

// Names and values are decoded after the split, so "a=1%262" gives the value "1&2". A later pair
// with the same name overwrites the earlier one.
std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  if (text.empty()) return out;
  for (const auto& [k, v] : url::split_query(text)) out[url::urldecode(k)] = url::urldecode(v);
  return out;
}

// The handlers capture `this`. `server_` is the last member declared, so it is destroyed first,
// while the state its handlers use still exists.
FakeOAuthIssuer::FakeOAuthIssuer(Paths paths) {
  const std::string prefix = paths == Paths::Grok ? "/oauth2" : "/oauth";
  prefix_ = prefix;
  server_.on(prefix + "/authorize", [this](const RecordedRequest& r) { return authorize(r); });
  server_.on(prefix + "/token", [this](const RecordedRequest& r) { return token(r); });
  server_.on(prefix + "/revoke", ScriptedResponse::json(200, "{}"));
  server_.on(prefix + "/userinfo", [this](const RecordedRequest&) {
    std::lock_guard g(mu_);
    ++userinfo_;
    return script_.userinfo;
  });
}

void FakeOAuthIssuer::script(Script s) {
  std::lock_guard g(mu_);
  script_ = std::move(s);
}

std::vector<std::map<std::string, std::string>> FakeOAuthIssuer::token_forms() const {
  std::lock_guard g(mu_);
  return forms_;
}

std::size_t FakeOAuthIssuer::userinfo_requests() const {
  std::lock_guard g(mu_);
  return userinfo_;
}

ScriptedResponse FakeOAuthIssuer::authorize(const RecordedRequest& r) {
  auto q = parse_form(url::query_of(r.target));
  std::lock_guard g(mu_);
  // Reading a missing field through operator[] gives an empty string, so an absent parameter is
  // refused just like a wrong one.
  if (q["response_type"] != "code" || q["code_challenge_method"] != "S256" || q["redirect_uri"].empty() ||
      (!expected_client_id.empty() && q["client_id"] != expected_client_id)) {
    return ScriptedResponse::text(400, "bad authorize request");
  }
  // The form parser decoded the state, so it has to be encoded again before it goes into the
  // redirect URL.
  const std::string state = url::percent_encode(q["state"]);
  if (script_.deny) {
    return ScriptedResponse::redirect(
        302, q["redirect_uri"] + "?error=access_denied&error_description=User%20denied&state=" + state);
  }
  const std::string code = fmt::format("code-{}", next_code_++);
  // The token request must later match both values; the first code given out is "code-1".
  grants_[code] = Grant{q["code_challenge"], q["redirect_uri"]};
  std::string location = q["redirect_uri"] + "?code=" + code + "&state=" + state;
  if (redirect_iss) location += "&iss=" + url::percent_encode(*redirect_iss);
  return ScriptedResponse::redirect(302, location);
}

std::string FakeOAuthIssuer::serve_mcp(std::string first_token) {
  mcp_ = std::make_shared<FakeMcpHttp>();
  mcp_->accept_token(std::move(first_token));
  mcp_->resource_metadata = server_.url("/.well-known/oauth-protected-resource/mcp");
  server_.on("/mcp", mcp_->handler());
  server_.on("/.well-known/oauth-protected-resource/mcp",
             ScriptedResponse::json(200, Json{{"resource", server_.url("/mcp")},
                                              {"authorization_servers", {url()}}}
                                             .dump()));
  {
    std::lock_guard g(mu_);
    // Assigning the whole document discards a registration endpoint or an edit made earlier.
    metadata_ = Json{{"issuer", url()},
                     {"authorization_endpoint", server_.url(prefix_ + "/authorize")},
                     {"token_endpoint", server_.url(prefix_ + "/token")},
                     {"response_types_supported", {"code"}},
                     {"code_challenge_methods_supported", {"S256"}}};
  }
  server_.on("/.well-known/oauth-authorization-server", [this](const RecordedRequest&) {
    std::lock_guard g(mu_);
    return ScriptedResponse::json(200, metadata_.dump());
  });
  return server_.url("/mcp");
}

// `edit` runs with `mu_` held, so it must not call a method of this issuer that locks it too.
void FakeOAuthIssuer::edit_metadata(const std::function<void(Json&)>& edit) {
  std::lock_guard g(mu_);
  edit(metadata_);
}

void FakeOAuthIssuer::withdraw(const std::string& path) { server_.on(path, ScriptedResponse::text(404, "")); }

void FakeOAuthIssuer::offer_registration(std::optional<ScriptedResponse> refusal) {
  {
    std::lock_guard g(mu_);
    registration_refusal_ = std::move(refusal);
    metadata_["registration_endpoint"] = server_.url(prefix_ + "/register");
  }
  server_.on(prefix_ + "/register", [this](const RecordedRequest& r) {
    std::lock_guard g(mu_);
    // The body is kept before a refusal is considered. The client number is the count of bodies,
    // so after one refused request the next accepted one gets "dyn-2".
    registrations_.push_back(tavrin_platform::try_parse_json(r.body));
    if (registration_refusal_) return *registration_refusal_;
    return ScriptedResponse::json(201, Json{{"client_id", fmt::format("dyn-{}", registrations_.size())}}.dump());
  });
}

std::vector<Json> FakeOAuthIssuer::registrations() const {
  std::lock_guard g(mu_);
  return registrations_;
}

std::string FakeOAuthIssuer::offer_device_flow(ScriptedResponse code_answer, std::vector<ScriptedResponse> polls) {
  {
    std::lock_guard g(mu_);
    code_answer_ = std::move(code_answer);
    polls_ = std::move(polls);
    // A new script of polls starts from its first answer, even if an earlier one was partly used.
    polled_ = 0;
  }
  server_.on(prefix_ + "/device", [this](const RecordedRequest& r) {
    std::lock_guard g(mu_);
    device_forms_.push_back(parse_form(r.body));
    return code_answer_;
  });
  return server_.url(prefix_ + "/device");
}

std::vector<std::map<std::string, std::string>> FakeOAuthIssuer::device_forms() const {
  std::lock_guard g(mu_);
  return device_forms_;
}

ScriptedResponse FakeOAuthIssuer::token(const RecordedRequest& r) {
  auto form = parse_form(r.body);
  std::lock_guard g(mu_);
  // Recorded before any check, so `token_forms` also shows the requests that are refused below.
  forms_.push_back(form);
  // Runs with `mu_` held; each successful answer passes through here so that the MCP endpoint
  // follows the latest access token.
  auto issued = [this](ScriptedResponse response) {
    // The protected endpoint lets in what was handed out last.
    if (mcp_ && response.status / 100 == 2) {
      auto answer = tavrin_platform::mcp::parse_token_body(response.body());
      if (answer && answer->is_object() && (*answer)["access_token"].is_string())
        mcp_->accept_token((*answer)["access_token"].get<std::string>());
    }
    return response;
  };
  if (form["grant_type"] == "urn:ietf:params:oauth:grant-type:device_code" && !polls_.empty()) {
    // With two polls the index runs 0, 1, 1, and so on: the counter grows but the index stops at
    // the last entry.
    const std::size_t at = std::min(polled_++, polls_.size() - 1);
    return issued(polls_[at]);
  }
  // A scripted answer comes before the grant lookup, so the code is neither checked nor used up.
  if (script_.token_response) return issued(*script_.token_response);
  if (form["grant_type"] == "authorization_code") {
    auto grant = grants_.find(form["code"]);
    if (grant == grants_.end()) return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
    unsigned char digest[crypto_hash_sha256_BYTES];
    const std::string& verifier = form["code_verifier"];
    // PKCE S256: the challenge must equal the base64url text of the SHA-256 of the verifier.
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
    const bool ok = tavrin_platform::base64url(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)) ==
                        grant->second.challenge &&
                    form["redirect_uri"] == grant->second.redirect_uri &&
                    (expected_client_id.empty() || form["client_id"] == expected_client_id);
    // Erased on failure too, so a code gets one try. `ok` is computed first because the iterator
    // is invalid afterwards.
    grants_.erase(grant);
    if (!ok) return ScriptedResponse::json(400, R"({"error":"invalid_grant","error_description":"PKCE check failed"})");
  }
  // Other grant types, such as a refresh, arrive here without a grant check.
  Json answer = {{"access_token", make_jwt(script_.access_claims)}, {"token_type", "Bearer"}};
  if (script_.refresh_token) answer["refresh_token"] = *script_.refresh_token;
  if (script_.id_claims) answer["id_token"] = make_jwt(*script_.id_claims);
  if (!script_.expires_in.is_null()) answer["expires_in"] = script_.expires_in;
  return issued(ScriptedResponse::json(200, answer.dump()));
}

// ---------------------------------------------------------------- FakeBrowser

struct FakeBrowser::State {
  std::mutex mu;
  Seen seen;
  tavrin_platform::http::Client client;
};

FakeBrowser::FakeBrowser() : state_(std::make_shared<State>()) {}

FakeBrowser::Seen FakeBrowser::seen() const {
  std::lock_guard g(state_->mu);
  return state_->seen;
}

namespace {

tavrin_platform::Task<tavrin_platform::Result<void>> follow(std::shared_ptr<FakeBrowser::State> state,
                                                            FakeBrowser::Mode mode,
                                                            std::optional<std::string> forged_state, std::string url);

}  // namespace

tavrin_provider_auth::BrowserOpener FakeBrowser::opener() {
  // `mode` and `forged_state` are copied now, so set them before calling `opener`. The shared
  // state lets a running sign-in outlast the FakeBrowser object.
  return [state = state_, mode = mode, forged = forged_state](std::string url) {
    return follow(state, mode, forged, std::move(url));
  };
}

namespace {

// Parameters are taken by value because the coroutine may still run after the caller's arguments
// are gone.
tavrin_platform::Task<tavrin_platform::Result<void>> follow(std::shared_ptr<FakeBrowser::State> state,
                                                            FakeBrowser::Mode mode,
                                                            std::optional<std::string> forged_state,
                                                            std::string url) {
  {
    // The lock ends with this block; it must not be held across a co_await.
    std::lock_guard g(state->mu);
    state->seen.authorize_url = url;
  }
  if (mode == FakeBrowser::Mode::Fail) co_return tavrin_platform::Error{"Cannot open the browser: no browser"};
  if (mode == FakeBrowser::Mode::Ignore) co_return tavrin_platform::Result<void>{};
  tavrin_platform::http::Request authorize;
  authorize.url = url;
  auto redirect = co_await state->client.send(std::move(authorize));
  std::string location = redirect.header("location").value_or("");
  if (forged_state) {
    const auto at = location.find("state=");
    // Cuts everything from the first "state=", so an `iss` that follows is lost:
    // "?code=code-1&state=a&iss=b" becomes "?code=code-1&state=" plus the forged value.
    if (at != std::string::npos) location = location.substr(0, at) + "state=" + *forged_state;
  }
  // The ChatGPT redirect names "localhost"; this fake browser goes to the
  // loopback address the listener binds.
  const std::string localhost = "http://localhost:";
  std::string target = location;
  if (target.rfind(localhost, 0) == 0) target = "http://127.0.0.1:" + target.substr(localhost.size());
  tavrin_platform::http::Request callback;
  callback.url = target;
  auto answer = co_await state->client.send(std::move(callback));
  const std::string body = co_await answer.read_all(1 << 20);
  std::lock_guard g(state->mu);
  // Keeps the URL as the redirect gave it, before "localhost" was swapped for the loopback
  // address.
  state->seen.callback_url = location;
  state->seen.callback_status = answer.status();
  state->seen.callback_body = body;
  co_return tavrin_platform::Result<void>{};
}

}  // namespace

}  // namespace tavrin_test
