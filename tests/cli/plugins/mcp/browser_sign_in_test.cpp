// The browser sign-in against the loopback issuer: the page fetch plays the
// browser (it follows the authorize redirect to the sign-in's listener), so
// every request reaches a real server and is checked as it was received.
#include "cli/plugins/mcp/browser_sign_in.hpp"

#include <gtest/gtest.h>

#include "cli/config/config.hpp"
#include "cli/plugin_store/manifest.hpp"
#include "cli/plugin_store/server.hpp"
#include "cli/plugin_store/tokens.hpp"
#include "platform/channel.hpp"
#include "platform/url_encoding.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/raw_tcp.hpp"
#include "support/run_value.hpp"
#include "tests/cli/env_guard.hpp"
#include "tests/cli/plugins/mcp/plugin_host.hpp"
#include "platform/version.hpp"

namespace tavrin::plugins::mcp {
namespace {

using testing::PluginHost;
using tavrin_test::FakeOAuthIssuer;
using tavrin_test::run;
using tavrin_test::run_value;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

// Each test gets its own issuer and MCP endpoint. The tests change the issuer first and then call
// sign(), which runs the whole flow and returns the record or the error; the requests the issuer
// kept are read afterwards. mcp_url can be replaced to aim the sign-in at another server.
struct BrowserSignIn : ::testing::Test {
  tavrin_test::EnvGuard env;
  PluginHost host;
  FakeOAuthIssuer issuer{FakeOAuthIssuer::Paths::Grok};
  std::string mcp_url;

  BrowserSignIn() {
    // Makes the default open step fetch the page itself instead of starting a browser. Tests that
    // pass their own options.open replace that step.
    env.set("TAVRIN_OAUTH_NO_BROWSER", "1");
    // The sign-in starts without a token, so its first request is turned away and discovery begins
    // from there.
    mcp_url = issuer.serve_mcp("never-issued");
  }

  // The defaults mean no scopes from the plugin, no known client and the normal open step and
  // clock. "Wiki" is the name the messages begin with.
  Result<Json> sign(std::vector<std::string> scopes = {}, ClientHint hint = {}, BrowserSignInOptions options = {}) {
    return run_value(sign_in(host, mcp_url, std::move(scopes), "Wiki", std::move(hint), std::move(options)));
  }
  // "METHOD path" of every request the issuer's server received.
  std::vector<std::string> seen() {
    std::vector<std::string> out;
    for (const auto& r : issuer.server().requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Gives the query of the first authorize request, even after several sign-ins, so a test reads
  // it before a later one matters. Without such a request the map is empty and at() throws.
  std::map<std::string, std::string> authorize_query() {
    for (const auto& r : issuer.server().requests())
      if (r.path == "/oauth2/authorize") return tavrin_test::parse_form(tavrin_platform::url::query_of(r.target));
    return {};
  }
};

TEST_F(BrowserSignIn, RegistersAuthorizesAndExchangesTheCode) {
  issuer.offer_registration();
  // sign() passes no scopes, so the scope named by the server's challenge has to turn up both in
  // the registration and in the authorize request.
  issuer.mcp()->challenge_scope = "wiki.read";
  auto record = sign();
  ASSERT_TRUE(record.ok()) << record.message();

  // The order is the flow itself: probe, metadata of the resource, metadata of the issuer,
  // registration, authorization, code exchange. The indexes used below rely on it, with 0 the
  // probe, 1 the resource metadata and 3 the registration.
  EXPECT_EQ(seen(), (std::vector<std::string>{"POST /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                                              "GET /.well-known/oauth-authorization-server", "POST /oauth2/register",
                                              "GET /oauth2/authorize", "POST /oauth2/token"}));
  const auto requests = issuer.server().requests();
  // The probe: an "initialize" with sorted keys, no session or version header.
  EXPECT_EQ(requests[0].body,
            R"({"id":0,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},)"
            R"("clientInfo":{"name":"Tavrin","version":")" TAVRIN_VERSION R"("},"protocolVersion":"2025-06-18"}})");
  EXPECT_EQ(requests[0].header("accept"), "application/json, text/event-stream");
  EXPECT_FALSE(requests[0].header("mcp-session-id"));
  EXPECT_FALSE(requests[0].header("mcp-protocol-version"));
  // This header differs from the protocolVersion in the probe's body; both values are pinned as
  // they are sent.
  EXPECT_EQ(requests[1].header("mcp-protocol-version"), "2024-11-05");

  const auto q = authorize_query();
  // One address has to run through the registration, the authorize request and the code exchange
  // unchanged. The port is picked at run time, so the test takes it from here instead of fixing
  // it.
  const std::string redirect = q.at("redirect_uri");
  EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:") && redirect.ends_with("/callback")) << redirect;
  EXPECT_EQ(requests[3].body, R"({"client_name":"Tavrin","redirect_uris":[")" + redirect +
                                  R"("],"grant_types":["authorization_code","refresh_token"],)"
                                  R"("token_endpoint_auth_method":"none","response_types":["code"],)"
                                  R"("scope":"wiki.read","application_type":"native"})");
  // This id comes from the registration answer and must be used in both later steps and in the
  // record.
  EXPECT_EQ(q.at("client_id"), "dyn-1");
  EXPECT_EQ(q.at("scope"), "wiki.read");
  EXPECT_EQ(q.at("code_challenge_method"), "S256");
  EXPECT_EQ(q.at("resource"), mcp_url);
  EXPECT_FALSE(q.at("state").empty());

  // The first token form is the code exchange; the renewal further down adds another behind it.
  const auto form = issuer.token_forms().at(0);
  EXPECT_EQ(form.at("grant_type"), "authorization_code");
  EXPECT_EQ(form.at("resource"), mcp_url);
  EXPECT_EQ(form.at("client_id"), "dyn-1");
  EXPECT_EQ(form.at("redirect_uri"), redirect);

  // The record: no device_flow, the token type in lower case, every field kept.
  EXPECT_EQ(record->at("client_id"), "dyn-1");
  // The missing flag is what makes this a browser sign-in when the record is used to connect.
  EXPECT_FALSE(record->contains("device_flow"));
  EXPECT_EQ(record->at("tokens").at("token_type"), "bearer");
  EXPECT_EQ(record->at("tokens").at("refresh_token"), "refresh-1");
  EXPECT_EQ(record->at("tokens").at("expires_in"), 3600);
  EXPECT_TRUE(record->at("signed_in_at").is_number_float());
  EXPECT_NEAR(record->at("signed_in_at").get<double>(), config::now_secs(), 60);
  // The port is closed once the callback has come.
  EXPECT_FALSE(tavrin_test::port_accepts(static_cast<std::uint16_t>(std::stoi(redirect.substr(17)))));

  // Connecting uses the record; a token the server stops taking is renewed
  // with it and written back.
  host.add(R"({"id":"wiki","name":"Wiki","version":"1","servers":{"main":{"type":"http","url":")" + mcp_url +
           R"(","auth":{"type":"oauth","scopes":[]}}}})");
  // The record is stored just as sign_in returned it, which shows that connecting can read it
  // without any change.
  host.set_secret("wiki", "oauth:main", *record);
  auto server = run_value(host.pool.server(host, "wiki", "main"));
  ASSERT_TRUE(server.ok()) << server.message();
  issuer.script({.token_response = ScriptedResponse::text(200, "access_token=web-2&token_type=bearer&expires_in=3600",
                                                          "application/x-www-form-urlencoded")});
  // The saved token is refused from now on, so the next call has to renew it with refresh-1 before
  // it can succeed.
  issuer.mcp()->accept_token("not-yet-issued");
  auto echoed = run((*server)->client->call_tool("echo", Json{{"text", "hi"}}, {}, std::chrono::seconds(60)));
  EXPECT_EQ(echoed.content.at(0).at("text"), "Echo: hi");
  // back() is the latest form; the first one is still the code exchange.
  EXPECT_EQ(issuer.token_forms().back().at("grant_type"), "refresh_token");
  EXPECT_EQ(issuer.token_forms().back().at("refresh_token"), "refresh-1");
  // The renewal changed only the connected server's auth object, so the secret is updated here and
  // not earlier.
  run(persist_refreshed(host, "wiki", "main", (*server)->auth));
  EXPECT_EQ(host.secret("wiki", "oauth:main")->at("tokens").at("access_token"), "web-2");
}

TEST_F(BrowserSignIn, AConfiguredClientIsNotRegistered) {
  issuer.offer_registration();
  ClientHint hint;
  hint.client_id = "pre-1";
  // The issuer is told which id to expect, since it never hands this one out itself.
  issuer.expected_client_id = "pre-1";
  auto record = sign({"alpha", "beta"}, hint);
  ASSERT_TRUE(record.ok()) << record.message();
  // Registration is on offer here, so an empty list shows that the known client id alone prevents
  // it.
  EXPECT_TRUE(issuer.registrations().empty());
  EXPECT_EQ(record->at("client_id"), "pre-1");
  EXPECT_EQ(authorize_query().at("scope"), "alpha beta");

  // A secret without a client id registers as if there were neither.
  ClientHint only_secret;
  only_secret.client_secret = "s";
  // Lifts the expectation, because this sign-in runs under an id from registration. The count
  // below is 1 since the first sign-in added none.
  issuer.expected_client_id.clear();
  ASSERT_TRUE(sign({}, only_secret).ok());
  EXPECT_EQ(issuer.registrations().size(), 1u);
}

TEST_F(BrowserSignIn, OfflineAccessIsAddedWhenOffered) {
  issuer.offer_registration();
  // "beta" is not in this list and is still requested: the list decides only whether
  // offline_access is added, it does not filter the plugin's scopes.
  issuer.edit_metadata([](Json& m) { m["scopes_supported"] = {"alpha", "offline_access"}; });
  ASSERT_TRUE(sign({"alpha", "beta"}).ok());
  EXPECT_EQ(authorize_query().at("scope"), "alpha beta offline_access");
  EXPECT_EQ(issuer.registrations().at(0).at("scope"), "alpha beta offline_access");
}

// The checks run in a fixed order, and each step removes the obstacle before it to reach the next.
// The metadata edits add up over the test.
TEST_F(BrowserSignIn, MetadataChecksAndAdvice) {
  issuer.edit_metadata([](Json& m) { m["code_challenge_methods_supported"] = {"plain"}; });
  EXPECT_EQ(sign().message(),
            "Wiki does not offer a sign-in: Authorization server does not support the required PKCE code challenge "
            "method (S256)");
  // With registration on offer the message stays the same, so the PKCE check comes before the
  // client is looked at.
  issuer.offer_registration();
  EXPECT_EQ(sign().message(),
            "Wiki does not offer a sign-in: Authorization server does not support the required PKCE code challenge "
            "method (S256)");
  issuer.edit_metadata([](Json& m) {
    // A missing list passes the PKCE check; only a list without S256 is refused.
    m.erase("code_challenge_methods_supported");
    m["response_types_supported"] = {"token"};
  });
  // Only the beginning is fixed. The sign() after the stream operator runs only when the
  // expectation fails.
  EXPECT_TRUE(sign().message().starts_with("Wiki does not offer a sign-in: Invalid scope: ")) << sign().message();

  // No registration endpoint: the advice names what the plugin offers.
  issuer.edit_metadata([](Json& m) {
    m.erase("registration_endpoint");
    m.erase("response_types_supported");
  });
  // The advice is put together from the variables the plugin names: the token part, the client id
  // part, or both joined with "or". The client secret is mentioned only beside the client id.
  const struct {
    ClientHint hint;
    std::string advice;
  } cases[] = {
      {{}, "Wiki does not register apps on the fly and the plugin names no client id."},
      {{.token_variable = "WIKI_TOKEN"},
       "Wiki does not register apps on the fly. To sign in, paste a personal access token as WIKI_TOKEN in the "
       "plugin's setup."},
      {{.token_variable = "WIKI_TOKEN", .client_id_variable = "WIKI_CLIENT"},
       "Wiki does not register apps on the fly. To sign in, paste a personal access token as WIKI_TOKEN in the "
       "plugin's setup, or create an OAuth app at Wiki with the callback http://127.0.0.1 and paste its client id "
       "as WIKI_CLIENT in the plugin's setup."},
      {{.client_id_variable = "WIKI_CLIENT", .client_secret_variable = "WIKI_SECRET"},
       "Wiki does not register apps on the fly. To sign in, create an OAuth app at Wiki with the callback "
       "http://127.0.0.1 and paste its client id as WIKI_CLIENT and its client secret as WIKI_SECRET in the "
       "plugin's setup."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.hint.no_registration_advice("Wiki"), c.advice);
    // The sign-in returns the advice as it is, without the "does not offer a sign-in" prefix of
    // the metadata errors.
    EXPECT_EQ(sign({}, c.hint).message(), c.advice);
  }
}

TEST_F(BrowserSignIn, NoMetadataAnywhereFallsBackToFixedEndpoints) {
  // This server answers the MCP address with a plain 200, so there is no challenge to point to any
  // metadata.
  TestHttpServer bare;
  bare.on("/mcp", ScriptedResponse::json(200, "{}"));
  mcp_url = bare.url("/mcp");
  EXPECT_EQ(sign().message(), "Wiki does not register apps on the fly and the plugin names no client id.");
  std::vector<std::string> paths;
  for (const auto& r : bare.requests()) paths.push_back(r.method + " " + r.path);
  // After the probe is repeated as a GET, the resource metadata is tried in three places and the
  // issuer metadata in four. With nothing found, registration goes to the fixed /register; that
  // fails too and ends in the advice above.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "POST /mcp", "GET /mcp", "GET /.well-known/oauth-protected-resource/mcp",
                       "GET /mcp/.well-known/oauth-protected-resource", "GET /.well-known/oauth-protected-resource",
                       "GET /.well-known/oauth-authorization-server/mcp", "GET /.well-known/openid-configuration/mcp",
                       "GET /mcp/.well-known/openid-configuration", "GET /.well-known/oauth-authorization-server",
                       "POST /register"}));
}

TEST_F(BrowserSignIn, TamperedStateAndIssuer) {
  issuer.offer_registration();
  tavrin_test::FakeBrowser forged;
  forged.forged_state = "forged";
  BrowserSignInOptions options;
  // Replaces the default page fetch with one that returns a changed state in the callback.
  options.open = forged.opener();
  EXPECT_EQ(sign({}, {}, options).message(), "Wiki rejected the sign-in: Internal error: Authorization state not found");
  // The listener answers on the path and the error parameter alone. The state is compared
  // afterwards, so the browser has its 200 although the sign-in is rejected.
  EXPECT_EQ(forged.seen().callback_status, 200);

  issuer.redirect_iss = "https://elsewhere.example";
  EXPECT_EQ(sign().message(), "Wiki rejected the sign-in: Authorization server issuer mismatch: expected " +
                                  issuer.url() + ", received https://elsewhere.example");
  // The same parameter is accepted once it equals the issuer's own address.
  issuer.redirect_iss = issuer.url();
  EXPECT_TRUE(sign().ok());
  issuer.redirect_iss.reset();
  // Once the metadata promises an issuer in the redirect, leaving it out is an error as well.
  issuer.edit_metadata([](Json& m) { m["authorization_response_iss_parameter_supported"] = true; });
  EXPECT_EQ(sign().message(),
            "Wiki rejected the sign-in: Authorization server response missing required issuer: expected " + issuer.url());
}

// Runs the sign-in beside the test with a clock the test controls, so the limit passes without a
// real wait.
TEST_F(BrowserSignIn, TheWaitLimitClosesThePort) {
  issuer.offer_registration();
  auto [opened_tx, opened_rx] = tavrin_platform::unbounded_channel<std::string>();
  auto [fire_tx, fire_rx] = tavrin_platform::unbounded_channel<int>();
  // Both objects are shared because the sleep function and the test, or copies of the function,
  // have to reach the same ones.
  auto asked = std::make_shared<std::atomic<long long>>(0);
  auto fire = std::make_shared<tavrin_platform::Receiver<int>>(std::move(fire_rx));
  BrowserSignInOptions options;
  // Hands the address to the test and reports success without fetching it, so no callback ever
  // comes and only the limit can end the wait.
  options.open = [tx = opened_tx](std::string url) -> tavrin_platform::Task<Result<void>> {
    tx.try_send(std::move(url));
    co_return Result<void>{};
  };
  // Records the requested length, then waits until the test sends on the channel; that send stands
  // for the limit running out.
  options.clock.sleep = [asked, fire](std::chrono::seconds d) -> tavrin_platform::Task<void> {
    *asked = d.count();
    co_await fire->recv();
  };
  auto signing = tavrin_platform::spawn(tavrin_test::runtime().executor(),
                                        tavrin_test::as_optional(sign_in(host, mcp_url, {}, "Wiki", {}, std::move(options))));
  // The address arrives only once the listener is bound, so the port can be checked right away.
  const std::string url = *run(opened_rx.recv());
  const auto q = tavrin_test::parse_form(tavrin_platform::url::query_of(url));
  const auto port = static_cast<std::uint16_t>(std::stoi(q.at("redirect_uri").substr(17)));
  EXPECT_TRUE(tavrin_test::port_accepts(port));
  fire_tx.try_send(1);
  EXPECT_EQ(run(signing.join())->message(), "Timed out waiting for the browser");
  // Read after the join, when the sleep has certainly been asked for.
  EXPECT_EQ(*asked, 300);
  EXPECT_FALSE(tavrin_test::port_accepts(port));
}

// The comparison is exact: nothing is trimmed or read as a number, so "01" and "1 " do not count.
// Null stands for a variable that is not set.
TEST(BrowserSignInParts, OnlyOneFetchesThePage) {
  EXPECT_TRUE(fetches_page_instead("1"));
  for (const char* v : {"true", "01", "1 ", "", "yes"}) EXPECT_FALSE(fetches_page_instead(v)) << v;
  EXPECT_FALSE(fetches_page_instead(nullptr));
}

// The plugin's own list wins outright. Without one, the second and third arguments are joined
// without repeats, so "x y" and {"y", "r"} give x, y, r. The last list is used whole only when all
// the others are empty; otherwise it can add just offline_access, and not twice.
TEST(BrowserSignInParts, ScopeChoice) {
  using V = std::vector<std::string>;
  EXPECT_EQ(choose_scopes({"a"}, "x y", {"r"}, {"s", "offline_access"}), (V{"a", "offline_access"}));
  EXPECT_EQ(choose_scopes({}, "x y", {"y", "r"}, {"s"}), (V{"x", "y", "r"}));
  EXPECT_EQ(choose_scopes({}, std::nullopt, {}, {"s", "offline_access"}), (V{"s", "offline_access"}));
  EXPECT_EQ(choose_scopes({}, std::nullopt, {}, {}), V{});
  EXPECT_EQ(choose_scopes({"offline_access"}, std::nullopt, {}, {"offline_access"}), V{"offline_access"});
}

TEST(BrowserSignInParts, ClientHintFromTheEntryAndTheValues) {
  OauthAuth auth;
  auth.client_id_variable = "CID";
  auth.client_secret_variable = "CSECRET";
  // A value of blanks counts as missing, so "  " falls back to the variable and a blank variable
  // gives nothing. A value that is used keeps its spaces, as " own " shows.
  const struct {
    std::optional<std::string> own;
    std::map<std::string, std::string> values;
    std::optional<std::string> want;
  } cases[] = {
      {"  ", {{"CID", "from-var"}}, "from-var"},
      {" own ", {{"CID", "from-var"}}, " own "},
      {std::nullopt, {{"CID", "  "}}, std::nullopt},
      {std::nullopt, {{"CID", " v "}}, " v "},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    auth.client_id = c.own;
    auth.client_secret = c.own;
    std::map<std::string, std::string> values = c.values;
    // Copies the id's value to the secret's variable, so each row checks the same rule for both
    // fields.
    if (auto it = values.find("CID"); it != values.end()) values["CSECRET"] = it->second;
    const auto hint = ClientHint::from(auth, values);
    EXPECT_EQ(hint.client_id, c.want);
    EXPECT_EQ(hint.client_secret, c.want);
    // The variable names are carried along whether or not a value was found, since the advice
    // needs them.
    EXPECT_EQ(hint.client_id_variable, "CID");
  }
}

}  // namespace
}  // namespace tavrin::plugins::mcp
