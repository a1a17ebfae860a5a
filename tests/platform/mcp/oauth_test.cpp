/*
 * Checks the OAuth side of the MCP client against scripted HTTP servers. discover finds the
 * endpoints and fills a Discovery; an AuthState built on it registers a client, hands out an
 * authorization URL, turns the callback into tokens and later renews them. Each step needs the one
 * before: a client id before the URL, and a started attempt before complete. Tests of later steps
 * skip the earlier ones by filling in the Discovery and calling set_client or set_credentials.
 */
#include <openssl/sha.h>

#include <atomic>

#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "platform/mcp/oauth.hpp"
#include "platform/url_encoding.hpp"
#include "support/async.hpp"
#include "support/mcp_servers.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/test_http_server.hpp"

namespace {

using namespace tavrin_platform;
using namespace tavrin_platform::mcp;
using tavrin_test::RecordedRequest;
using tavrin_test::run;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

std::shared_ptr<http::Client> oauth_http() { return tavrin_test::http_client(); }

// The endpoints are built from the running server's own address, so a client that follows this
// document comes back to the same scripted server.
std::string as_metadata(const TestHttpServer& s, bool registration = true) {
  Json m = {{"issuer", s.base_url()},
            {"authorization_endpoint", s.url("/authorize")},
            {"token_endpoint", s.url("/token")},
            {"response_types_supported", {"code"}},
            {"code_challenge_methods_supported", {"S256"}},
            {"scopes_supported", {"read", "offline_access"}}};
  if (registration) m["registration_endpoint"] = s.url("/register");
  return to_compact(m);
}

// Computes the S256 challenge for a verifier: the base64url form of its 32-byte SHA-256 digest.
// The scripted issuer uses it to check the exchange independently of the client.
std::string s256(const std::string& verifier) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), md);
  return tavrin_platform::base64url(std::string_view(reinterpret_cast<char*>(md), sizeof md));
}

// Cuts the server's base address off each fetched URL, leaving paths that can be compared in the
// order they were tried. It relies on each URL starting with that address.
std::vector<std::string> paths(const Discovery& d, const TestHttpServer& s) {
  std::vector<std::string> out;
  for (const auto& f : d.fetched) out.push_back(f.substr(s.base_url().size()));
  return out;
}

TEST(McpOAuth, DiscoveryFollowsTheChallengeToBothDocuments) {
  TestHttpServer s;
  // The challenge names the resource document directly, so the well-known places for it need not
  // be tried.
  s.on("/mcp", ScriptedResponse::text(401, "").header(
                   "WWW-Authenticate", "Bearer realm=\"x\", resource_metadata=\"" + s.url("/prm") + "\", scope=\"read\""));
  s.on("/prm", ScriptedResponse::json(200, to_compact(Json{{"resource", s.url("/mcp")},
                                                           {"authorization_servers", {s.url("/issuer")}},
                                                           {"scopes_supported", {"read", "write"}}})));
  s.on("/.well-known/oauth-authorization-server/issuer", ScriptedResponse::json(200, as_metadata(s)));
  auto d = run(discover(*oauth_http(), s.url("/mcp"), std::nullopt, CancellationToken()));
  // The issuer's path goes after the well-known part: /issuer is looked up at
  // /.well-known/oauth-authorization-server/issuer.
  EXPECT_EQ(paths(d, s), (std::vector<std::string>{"/mcp", "/prm", "/.well-known/oauth-authorization-server/issuer"}));
  EXPECT_EQ(d.metadata.token_endpoint, s.url("/token"));
  EXPECT_EQ(d.resource, s.url("/mcp"));
  // The scope from the challenge is kept apart from the scopes in the resource document: read
  // here, read and write there.
  EXPECT_EQ(d.challenge_scope, "read");
  EXPECT_EQ(d.resource_scopes, (std::vector<std::string>{"read", "write"}));
  // Discovery runs before any handshake has agreed on a revision, so its requests carry a fixed
  // one, the first probe included.
  for (const auto& r : s.requests()) EXPECT_EQ(r.header("mcp-protocol-version"), "2024-11-05");
}

TEST(McpOAuth, DiscoveryWithoutAnyMetadataEndsAtTheFixedEndpoints) {
  TestHttpServer s;
  s.on("/mcp", ScriptedResponse::text(200, ""));
  auto d = run(discover(*oauth_http(), s.url("/mcp?x=1"), std::nullopt, CancellationToken()));
  // The order is part of the check: the probe, three places for the resource document, then four
  // for the authorization server's metadata. The query x=1 goes out with the probe but is dropped
  // from the derived paths.
  EXPECT_EQ(paths(d, s), (std::vector<std::string>{"/mcp?x=1", "/.well-known/oauth-protected-resource/mcp",
                                                   "/mcp/.well-known/oauth-protected-resource",
                                                   "/.well-known/oauth-protected-resource",
                                                   "/.well-known/oauth-authorization-server/mcp",
                                                   "/.well-known/openid-configuration/mcp",
                                                   "/mcp/.well-known/openid-configuration",
                                                   "/.well-known/oauth-authorization-server"}));
  // With nothing found, the endpoints fall back to fixed names at the root of the server, not
  // below /mcp.
  EXPECT_EQ(d.metadata.authorization_endpoint, s.url("/authorize"));
  EXPECT_EQ(d.metadata.token_endpoint, s.url("/token"));
  EXPECT_EQ(d.metadata.registration_endpoint, s.url("/register"));
}

TEST(McpOAuth, AResourceDocumentOfAnotherServerIsSkipped) {
  TestHttpServer s;
  // The document names a resource on another host, so it is dropped as a whole, its
  // authorization_servers included. Otherwise any server could send the login elsewhere in
  // another's name.
  s.on("/.well-known/oauth-protected-resource/mcp",
       ScriptedResponse::json(200, R"({"resource":"https://elsewhere.example/mcp","authorization_servers":["https://elsewhere.example"]})"));
  s.on("/.well-known/oauth-authorization-server/mcp", ScriptedResponse::json(200, as_metadata(s)));
  auto d = run(discover(*oauth_http(), s.url("/mcp"), std::nullopt, CancellationToken()));
  EXPECT_FALSE(d.resource);
  // Discovery went on with the MCP server's own address and found the metadata there.
  EXPECT_EQ(d.metadata.issuer, s.base_url());
}

TEST(McpOAuth, LocationsTokensMayGoTo) {
  struct Case {
    const char* location;
    const char* server;
    bool allowed;
  };
  // Another public host is fine over https. Plain http passes here only between two loopback
  // addresses; a remote server may not point at loopback. Private, link-local and fd00:: addresses
  // are refused even with https, as a remote server could otherwise steer requests into the local
  // network.
  for (const Case& c : {Case{"https://auth.example/token", "https://mcp.example/mcp", true},
                        Case{"http://auth.example/token", "https://mcp.example/mcp", false},
                        Case{"http://127.0.0.1:9/token", "http://127.0.0.1:8/mcp", true},
                        Case{"http://127.0.0.1:9/token", "https://mcp.example/mcp", false},
                        Case{"https://10.0.0.5/token", "https://mcp.example/mcp", false},
                        Case{"https://192.168.1.1/token", "https://mcp.example/mcp", false},
                        Case{"https://169.254.169.254/latest", "https://mcp.example/mcp", false},
                        Case{"https://[fd00::1]/token", "https://mcp.example/mcp", false},
                        Case{"ftp://auth.example/token", "https://mcp.example/mcp", false}}) {
    // refused_location gives a value that tests true when the location is refused, so it is
    // negated to compare with allowed.
    EXPECT_EQ(!refused_location(c.location, c.server), c.allowed) << c.location << " for " << c.server;
  }
}

// Registration, the authorization URL, the callback and the code exchange
// against a scripted issuer that checks the PKCE verifier.
TEST(McpOAuth, RegisterAuthorizeAndExchange) {
  TestHttpServer s;
  std::string challenge;
  // Guards challenge, which the test writes and the /token handler reads while serving a request.
  std::mutex mu;
  s.on("/.well-known/oauth-authorization-server", ScriptedResponse::json(200, as_metadata(s)));
  s.on("/register", [](const RecordedRequest& r) {
    Json req = parse_json(r.body);
    // Accepts only a public client, one that has no secret to authenticate with, under the
    // expected name. Anything else gets a 400 and no client id.
    if (req["token_endpoint_auth_method"] != "none" || req["client_name"] != "Tavrin")
      return ScriptedResponse::json(400, "{}");
    return ScriptedResponse::json(201, R"({"client_id":"dyn-1"})");
  });
  s.on("/token", [&](const RecordedRequest& r) {
    auto form = tavrin_test::parse_form(r.body);
    std::lock_guard g(mu);
    // The code is redeemed only if the verifier hashes to the challenge stored last, so the test
    // must store the challenge from the URL before it calls complete.
    const bool ok = form["grant_type"] == "authorization_code" && form["code"] == "code-1" &&
                    form["client_id"] == "dyn-1" && s256(form["code_verifier"]) == challenge;
    if (!ok) return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
    return ScriptedResponse::json(200, R"({"access_token":"at-1","token_type":"Bearer","expires_in":60,"refresh_token":"rt-1"})");
  });
  auto auth = run(AuthState::create(oauth_http(), s.url("/"), std::nullopt, CancellationToken()));
  // Registration comes first because the authorization URL and the token request both carry the
  // client id it returns.
  EXPECT_EQ(run(auth->register_client({"Tavrin", "http://127.0.0.1:5000/callback", {"read"}}, CancellationToken())),
            "dyn-1");
  const std::string url = auth->authorization_url("http://127.0.0.1:5000/callback", {"read", "offline_access"});
  // rfind with position 0 can match only at the start, so this checks for a prefix.
  ASSERT_EQ(url.rfind(s.url("/authorize?"), 0), 0u) << url;
  auto query = tavrin_test::parse_form(tavrin_platform::url::query_of(url));
  EXPECT_EQ(query["response_type"], "code");
  EXPECT_EQ(query["client_id"], "dyn-1");
  EXPECT_EQ(query["scope"], "read offline_access");
  EXPECT_EQ(query["code_challenge_method"], "S256");
  // No resource document is scripted here, so the server's own URL is sent as the resource.
  EXPECT_EQ(query["resource"], s.url("/"));
  {
    std::lock_guard g(mu);
    challenge = query["code_challenge"];
  }
  // A forged state is refused and uses the attempt up.
  EXPECT_THROW(run(auth->complete("/callback?code=code-1&state=forged", CancellationToken())), AuthError);
  // Each URL starts a new attempt with its own state and verifier. The challenge has to be stored
  // again, or the exchange below would be checked against the first attempt's.
  const std::string url2 = auth->authorization_url("http://127.0.0.1:5000/callback", {});
  auto q2 = tavrin_test::parse_form(tavrin_platform::url::query_of(url2));
  {
    std::lock_guard g(mu);
    challenge = q2["code_challenge"];
  }
  // complete takes a full URL here, a path with a query above, and a bare query string in
  // CallbackFailures.
  run(auth->complete("http://127.0.0.1:5000/callback?code=code-1&state=" + q2["state"], CancellationToken()));
  auto creds = auth->credentials();
  EXPECT_EQ(creds.client_id, "dyn-1");
  ASSERT_TRUE(creds.tokens);
  EXPECT_EQ(creds.tokens->at("access_token"), "at-1");
  EXPECT_EQ(creds.tokens->at("refresh_token"), "rt-1");
}

TEST(McpOAuth, CallbackFailures) {
  TestHttpServer s;
  Discovery d;
  d.metadata.authorization_endpoint = s.url("/authorize");
  d.metadata.token_endpoint = s.url("/token");
  AuthState auth(oauth_http(), s.url("/mcp"), d);
  // Setting a known client id stands in for registration and is enough to build an authorization
  // URL.
  auth.set_client("c1");
  struct Case {
    std::string query;
    std::string text;
  };
  // Starts an attempt and returns its state. A call to complete uses the attempt up even when it
  // fails, so each case below needs a fresh one.
  auto fresh_state = [&] {
    auto q = tavrin_test::parse_form(tavrin_platform::url::query_of(auth.authorization_url("http://127.0.0.1:1/cb", {})));
    return q["state"];
  };
  EXPECT_THROW(run(auth.complete("code=x&state=y", CancellationToken())), AuthError);  // nothing started
  std::string st = fresh_state();
  try {
    // The message joins the error code and its description, and the description is form-decoded
    // first: No+thanks becomes "No thanks".
    run(auth.complete("error=access_denied&error_description=No+thanks&state=" + st, CancellationToken()));
    ADD_FAILURE();
  } catch (const AuthError& e) {
    EXPECT_EQ(std::string(e.what()), "OAuth authorization failed: access_denied: No thanks");
  }
  st = fresh_state();
  try {
    run(auth.complete("state=" + st, CancellationToken()));
    ADD_FAILURE();
  } catch (const AuthError& e) {
    EXPECT_EQ(std::string(e.what()), "OAuth authorization failed: Authorization callback missing code");
  }
  // These callbacks all fail before any code exchange, so the server never hears of them.
  EXPECT_EQ(s.request_count(), 0u);
}

TEST(McpOAuth, RenewalIsSingleFlightAndKeepsTheRefreshToken) {
  TestHttpServer s;
  std::atomic<int> refreshes{0};
  s.on("/token", [&](const RecordedRequest& r) {
    auto form = tavrin_test::parse_form(r.body);
    // Only the original refresh token is accepted, so a client that lost it or sent another would
    // get a 400 and leave the count alone.
    if (form["grant_type"] != "refresh_token" || form["refresh_token"] != "rt" || form["client_id"] != "c1")
      return ScriptedResponse::json(400, R"({"error":"invalid_request"})");
    ++refreshes;
    // Form-encoded, as some servers answer.
    return ScriptedResponse::text(200, "access_token=new&token_type=bearer&expires_in=100",
                                  "application/x-www-form-urlencoded");
  });
  Discovery d;
  d.metadata.authorization_endpoint = s.url("/authorize");
  d.metadata.token_endpoint = s.url("/token");
  auto auth = std::make_shared<AuthState>(oauth_http(), s.url("/mcp"), d);
  std::atomic<double> now{1000};
  // The clock is replaced before the tokens are set, because their lifetime counts from that
  // moment: 1000 plus 60 makes them run out at 1060.
  auth->set_clock([&] { return now.load(); });
  auth->set_credentials("c1", Json{{"access_token", "old"}, {"token_type", "bearer"}, {"expires_in", 60}, {"refresh_token", "rt"}});
  // At 1000 the token still has its full 60 seconds, so it is returned without a request.
  EXPECT_EQ(run(auth->bearer(CancellationToken())), "old");
  EXPECT_EQ(refreshes.load(), 0);
  now = 1060;  // expired
  // Both calls are spawned before either is joined, so the second can arrive while the first is
  // renewing. It must then share that renewal: two results, one request to /token.
  auto both = [](std::shared_ptr<AuthState> a) -> Task<std::vector<std::string>> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto h1 = spawn(ex, a->bearer(CancellationToken()));
    auto h2 = spawn(ex, a->bearer(CancellationToken()));
    std::vector<std::string> out;
    out.push_back(co_await h1.join());
    out.push_back(co_await h2.join());
    co_return out;
  };
  EXPECT_EQ(run(both(auth)), (std::vector<std::string>{"new", "new"}));
  EXPECT_EQ(refreshes.load(), 1);
  // The answer held no refresh token, so the earlier one is kept; without it the next renewal
  // would be impossible.
  EXPECT_EQ(auth->credentials().tokens->at("refresh_token"), "rt");
  // The form answer carries the lifetime as text, and it is stored as the number 100.
  EXPECT_EQ(auth->credentials().tokens->at("expires_in"), 100);
  // A 401 with a token that was renewed meanwhile does not renew again.
  run(auth->renew_after_rejection("old", CancellationToken()));
  EXPECT_EQ(refreshes.load(), 1);
}

TEST(McpOAuth, RefusedRenewals) {
  TestHttpServer s;
  s.on("/token", ScriptedResponse::json(400, R"({"error":"invalid_grant","error_description":"expired"})"));
  s.on("/other", ScriptedResponse::json(500, "{}"));
  // The message depends on the answer: an OAuth error with a description is reported as a rejected
  // token, while a 500 with an empty object is reported by its status.
  for (auto [path, text] : {std::pair{"/token", "OAuth refresh token was rejected: expired"},
                            std::pair{"/other", "OAuth token refresh failed: the server answered 500 Internal Server Error"}}) {
    Discovery d;
    d.metadata.token_endpoint = s.url(path);
    AuthState auth(oauth_http(), s.url("/mcp"), d);
    auth.set_credentials("c1", Json{{"access_token", "a"}, {"token_type", "bearer"}, {"refresh_token", "rt"}});
    try {
      // The rejected token is the one still in use, so a renewal is really tried; naming an older
      // token would skip it.
      run(auth.renew_after_rejection("a", CancellationToken()));
      ADD_FAILURE();
    } catch (const AuthError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    // A failed renewal leaves the stored token as it was.
    EXPECT_EQ(auth.current_token(), "a");
  }
}

TEST(McpOAuth, RestoredCredentialsMustBeATokenResponse) {
  AuthState auth(oauth_http(), "https://mcp.example/mcp", Discovery{});
  // The first record lacks an access token and the second is not an object. Both are refused when
  // they are set, not later when a token is needed.
  EXPECT_THROW(auth.set_credentials("c", Json{{"refresh_token", "r"}, {"token_type", "bearer"}}), AuthError);
  EXPECT_THROW(auth.set_credentials("c", Json::array()), AuthError);
  // The token type is accepted as Bearer here and as bearer in other tests.
  auth.set_credentials("c", Json{{"access_token", "a"}, {"token_type", "Bearer"}, {"scope", "x y"}});
  EXPECT_EQ(auth.credentials().tokens->at("scope"), "x y");
}

TEST(McpOAuth, ChallengeParameters) {
  // Quoted values may contain spaces, so "a b" must come back whole, and the error parameter
  // before the others must not disturb them.
  auto c = parse_challenge(R"(Bearer error="invalid_token", resource_metadata="https://a.example/prm", scope="a b")");
  EXPECT_EQ(c.resource_metadata, "https://a.example/prm");
  EXPECT_EQ(c.scope, "a b");
  // A challenge with a scheme and no parameters parses without failing and leaves the field empty.
  EXPECT_FALSE(parse_challenge("Bearer").resource_metadata);
}

}  // namespace
