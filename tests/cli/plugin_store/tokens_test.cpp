// Device sign-in renewal against a scripted token endpoint, and a browser
// sign-in restored against the loopback issuer's protected MCP endpoint,
// renewed after a 401 and written back only after that renewal.
#include "cli/plugin_store/tokens.hpp"

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "cli/plugin_store/sign_in_record.hpp"
#include "platform/mcp/oauth.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/run_value.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/plugins/mcp/plugin_host.hpp"

namespace tavrin::plugins::mcp {
namespace {

using testing::demo_manifest;
using testing::PluginHost;
using tavrin_platform::CancellationToken;
using tavrin_test::run_value;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

// Only handed on to refresh_device_bearer; the tests that use it start no MCP server there, so a
// renewal has to work from the token endpoint alone.
constexpr const char* kMcpUrl = "http://127.0.0.1:1/mcp";

// Builds a record that expires at the given moment: signed_in_at is set 3600 seconds earlier and
// expires_in is 3600, so now + 330 gives a sign-in dated now - 3270. An expires_in passed in
// extra_tokens would move that moment.
Json device_record(double expires_at, Json extra_tokens = Json::object()) {
  Json tokens = {{"access_token", "old"}, {"token_type", "Bearer"}, {"expires_in", 3600},
                 {"refresh_token", "r-1"},  {"scope", "repo"},        {"refresh_token_expires_in", 9000}};
  // Replaces keys of the same name, so {"refresh_token", ""} gives an empty token rather than a
  // missing one.
  tokens.update(extra_tokens);
  return {{"client_id", "client-1"}, {"device_flow", true}, {"signed_in_at", expires_at - 3600}, {"tokens", tokens}};
}

// Runs the renewal to its end on a record passed by value of the test, with nothing installed or
// stored in the host. The renewed record comes back in the result; it is absent when the old token
// is still good. "Demo" is the name the error messages begin with.
Result<DeviceRefresh> refresh(PluginHost& host, const std::string& endpoint, const Json& record) {
  return run_value(refresh_device_bearer(host, "demo", "main", "Demo", endpoint, kMcpUrl, record, CancellationToken()));
}

TEST(McpTokens, ADeviceTokenIsRenewedOnlyWithinTheWindow) {
  PluginHost host;
  TestHttpServer issuer;
  issuer.on("/token", ScriptedResponse::json(200, R"({"access_token":"new","token_type":"bearer","scope":null})"));
  // Taken before any call, so the time left as the code sees it can only be shorter than the
  // offset. 330 leaves the test 30 seconds to reach the check, while 300 can never drift to the
  // unrenewed side.
  const double now = config::now_secs();

  // Later than now + 300 (the clock only moves on): sent as it is.
  const Json later = device_record(now + 330);
  auto kept = refresh(host, issuer.url("/token"), later);
  ASSERT_TRUE(kept.ok()) << kept.message();
  EXPECT_FALSE(kept->record);
  EXPECT_EQ(kept->bearer.access_token, "old");
  EXPECT_EQ(kept->bearer.expires_at, now + 330);
  EXPECT_EQ(issuer.request_count(), 0u);

  // Without an expiry: never renewed, no expiry.
  Json no_expiry = later;
  // The expiry is signed_in_at plus expires_in. Each half is taken away on its own, starting again
  // from the full record, to show that either gap leaves the token without an expiry and therefore
  // unrenewed.
  no_expiry["tokens"].erase("expires_in");
  EXPECT_FALSE(refresh(host, issuer.url("/token"), no_expiry)->bearer.expires_at);
  no_expiry = later;
  no_expiry.erase("signed_in_at");
  EXPECT_FALSE(refresh(host, issuer.url("/token"), no_expiry)->record);
  EXPECT_EQ(issuer.request_count(), 0u);

  // Exactly now + 300: renewed.
  auto renewed = refresh(host, issuer.url("/token"), device_record(now + 300));
  ASSERT_TRUE(renewed.ok()) << renewed.message();
  // Stops here on a mismatch, because the next line indexes the first request.
  ASSERT_EQ(issuer.request_count(), 1u);
  const auto req = issuer.requests()[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.header("accept"), "application/json");
  // The exact text pins the order of the fields and that no client secret is sent.
  EXPECT_EQ(req.body, "client_id=client-1&grant_type=refresh_token&refresh_token=r-1");
  ASSERT_TRUE(renewed->record);
  // The answer is merged over the old tokens, but both lifetimes are dropped first. Keeping the
  // old 3600 beside the new signed_in_at would give the new token an expiry the issuer never
  // stated.
  const Json& r = *renewed->record;
  EXPECT_EQ(r["tokens"]["access_token"], "new");
  EXPECT_EQ(r["tokens"]["token_type"], "bearer");
  EXPECT_EQ(r["tokens"]["refresh_token"], "r-1");  // not in the answer: kept
  EXPECT_EQ(r["tokens"]["scope"], "repo");         // null in the answer: kept
  EXPECT_FALSE(r["tokens"].contains("expires_in"));  // not in the answer: removed
  EXPECT_FALSE(r["tokens"].contains("refresh_token_expires_in"));
  EXPECT_EQ(r["device_flow"], true);
  EXPECT_EQ(r["client_id"], "client-1");
  EXPECT_GE(r["signed_in_at"].get<double>(), now);
  EXPECT_EQ(renewed->bearer.access_token, "new");
  // The answer named no lifetime, so by the rule checked above this token is not renewed by time
  // again.
  EXPECT_FALSE(renewed->bearer.expires_at);
}

TEST(McpTokens, DeviceRenewalAnswersAndRefusals) {
  // Ten seconds left is well inside the 300 second window, so a usable record goes straight to
  // renewal.
  const double soon = config::now_secs() + 10;
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::string error;  // empty: renewed
  };
  // The reason is chosen in order: bad_refresh_token asks for a new sign-in, then
  // error_description, then error, then a fixed text. A 200 without an access token counts as a
  // refusal too, while a body that cannot be parsed has its own message.
  const Case cases[] = {
      {"form-encoded", ScriptedResponse::text(200, "access_token=f&expires_in=60&scope=a+b", "application/x-www-form-urlencoded"), ""},
      {"expired", ScriptedResponse::json(400, R"({"error":"bad_refresh_token"})"), "The Demo sign-in expired. Sign in again."},
      {"invalid grant", ScriptedResponse::json(400, R"({"error":"invalid_grant"})"), "Demo could not refresh its sign-in: invalid_grant"},
      {"description first", ScriptedResponse::json(400, R"({"error":"x","error_description":"Why not"})"),
       "Demo could not refresh its sign-in: Why not"},
      {"no reason", ScriptedResponse::json(500, "{}"), "Demo could not refresh its sign-in: the refresh was refused"},
      {"no access token", ScriptedResponse::json(200, R"({"token_type":"bearer"})"),
       "Demo could not refresh its sign-in: the refresh was refused"},
      {"unreadable", ScriptedResponse::text(200, "nonsense"), "Demo sent an unreadable token refresh response."},
  };
  for (const auto& c : cases) {
    PluginHost host;
    TestHttpServer issuer;
    issuer.on("/token", c.answer);
    auto r = refresh(host, issuer.url("/token"), device_record(soon));
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.message();
      EXPECT_EQ((*r->record)["tokens"]["access_token"], "f");
      // Form values arrive as text, yet the lifetime is stored as the number 60, as a JSON answer
      // would give it; the "+" in the scope becomes a space.
      EXPECT_EQ((*r->record)["tokens"]["expires_in"], 60);
      EXPECT_EQ((*r->record)["tokens"]["scope"], "a b");
    } else {
      EXPECT_EQ(r.message(), c.error) << c.name;
      // Error texts are shown to people, so they must not carry the refresh token.
      EXPECT_EQ(r.message().find("r-1"), std::string::npos);
    }
  }

  PluginHost host;
  TestHttpServer issuer;
  // The records from here on are refused before any request. An empty refresh token reads as an
  // expired sign-in, and an access token that is not a string counts as missing.
  Json no_client = device_record(soon);
  no_client.erase("client_id");
  EXPECT_EQ(refresh(host, issuer.url("/token"), no_client).message(), "The saved sign-in has no client id");
  EXPECT_EQ(refresh(host, issuer.url("/token"), device_record(soon, {{"refresh_token", ""}})).message(),
            "The Demo sign-in expired. Sign in again.");
  EXPECT_EQ(refresh(host, issuer.url("/token"), device_record(soon, {{"access_token", 5}})).message(),
            "The saved sign-in has no access token");
  // The refresh token is never sent in the clear to another machine.
  auto refused = refresh(host, "http://example.com/token", device_record(soon));
  // Only the beginning is compared; the reason after the colon is left open.
  EXPECT_EQ(refused.message().rfind("Demo could not refresh its sign-in: ", 0), 0u) << refused.message();
  EXPECT_EQ(issuer.request_count(), 0u);
}

// Goes through the pool, which renews a due device token on the way to connecting. The renewal's
// own message comes back, and no server entry is left behind.
TEST(McpTokens, AFailedDeviceRenewalLeavesTheSecretsUntouched) {
  PluginHost host;
  TestHttpServer issuer;
  issuer.on("/token", ScriptedResponse::json(400, R"({"error":"bad_refresh_token"})"));
  host.add(demo_manifest(R"({"type":"http","url":")" + issuer.url("/mcp") +
                         R"(","auth":{"type":"oauth","scopes":[],"token_endpoint":")" + issuer.url("/token") + R"("}})"));
  host.set_secret("demo", "oauth:main", device_record(config::now_secs() + 10));
  // The whole file is compared as text, so a changed field anywhere in it would show.
  const std::string before = host.secrets_file();
  auto s = run_value(host.pool.server(host, "demo", "main"));
  EXPECT_EQ(s.message(), "The Demo sign-in expired. Sign in again.");
  EXPECT_EQ(host.secrets_file(), before);
  EXPECT_EQ(host.pool.size(), 0u);
}

TEST(McpTokens, ARenewedDeviceRecordIsStoredBeforeTheHandshake) {
  PluginHost host;
  tavrin_test::FakeOAuthIssuer issuer(tavrin_test::FakeOAuthIssuer::Paths::Grok);
  const std::string url = issuer.serve_mcp("unused");
  // Has to be scripted before the pool is asked for the server, since the renewal happens inside
  // that call.
  issuer.script({.token_response = ScriptedResponse::json(200, R"({"access_token":"dev-2","token_type":"bearer","expires_in":3600})")});
  host.add(demo_manifest(R"({"type":"http","url":")" + url + R"(","auth":{"type":"oauth","scopes":[],"token_endpoint":")" +
                         issuer.server().url(issuer.token_path()) + R"("}})"));
  host.set_secret("demo", "oauth:main", device_record(config::now_secs() + 10));
  auto s = run_value(host.pool.server(host, "demo", "main"));
  ASSERT_TRUE(s.ok()) << s.message();
  // The test never writes the renewed record itself; the pool has stored it by the time the server
  // is returned.
  const auto stored = host.secret("demo", "oauth:main");
  EXPECT_EQ((*stored)["tokens"]["access_token"], "dev-2");
  EXPECT_EQ((*s)->expires_at, token_expires_at(*stored));
  // A device sign-in is renewed before connecting, so the server carries no auth object that
  // renews on its own.
  EXPECT_FALSE((*s)->auth);
}

TEST(McpTokens, ABrowserSignInRenewsItselfAndIsWrittenBackOnlyThen) {
  PluginHost host;
  tavrin_test::FakeOAuthIssuer issuer(tavrin_test::FakeOAuthIssuer::Paths::Grok);
  const std::string url = issuer.serve_mcp("web-1");
  host.add(demo_manifest(R"({"type":"http","url":")" + url + R"(","auth":{"type":"oauth","scopes":[]}})"));
  // Without device_flow in the record or a token_endpoint in the manifest this is a browser
  // sign-in. It was signed in just now for 3600 seconds, so connecting has no reason to renew it.
  const Json record = {{"client_id", "client-1"},
                       {"signed_in_at", config::now_secs()},
                       {"tokens", {{"access_token", "web-1"}, {"token_type", "bearer"}, {"refresh_token", "r-1"}, {"expires_in", 3600}}}};
  host.set_secret("demo", "oauth:main", record);
  const std::string before = host.secrets_file();

  auto s = run_value(host.pool.server(host, "demo", "main"));
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE((*s)->auth);
  EXPECT_EQ(host.secrets_file(), before);  // nothing renewed, nothing written

  // The server stops taking the token: one 401 renews it, the call goes on.
  issuer.script({.token_response = ScriptedResponse::text(200, "access_token=web-2&token_type=bearer&expires_in=3600",
                                                          "application/x-www-form-urlencoded")});
  // From here web-1 gets a 401. The answer to the renewal is scripted beforehand because the call
  // below triggers it.
  issuer.mcp()->accept_token("not-yet-issued");
  auto r = tavrin_test::run((*s)->client->call_tool("echo", Json{{"text", "hi"}}, CancellationToken(), kHandshakeLimit));
  EXPECT_EQ(r.content.at(0).at("text"), "Echo: hi");
  // Exactly one form also shows that connecting earlier asked for no token.
  ASSERT_EQ(issuer.token_forms().size(), 1u);
  EXPECT_EQ(issuer.token_forms()[0].at("grant_type"), "refresh_token");
  EXPECT_EQ(issuer.token_forms()[0].at("refresh_token"), "r-1");

  // Until this call the new token lives only in the auth object, and the secrets file still holds
  // web-1.
  tavrin_test::run(persist_refreshed(host, "demo", "main", (*s)->auth));
  const auto stored = host.secret("demo", "oauth:main");
  EXPECT_EQ((*stored)["tokens"]["access_token"], "web-2");
  EXPECT_EQ((*stored)["tokens"]["refresh_token"], "r-1");
  EXPECT_EQ((*stored)["client_id"], "client-1");
  // Still client_id, signed_in_at and tokens: writing back adds no field of its own.
  EXPECT_EQ(stored->size(), 3u);
  const std::string after = host.secrets_file();
  // With no renewal in between, a second call must leave the file alone; a fresh signed_in_at
  // would already change the text.
  tavrin_test::run(persist_refreshed(host, "demo", "main", (*s)->auth));
  EXPECT_EQ(host.secrets_file(), after);
}

}  // namespace
}  // namespace tavrin::plugins::mcp
