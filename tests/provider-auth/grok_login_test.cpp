// The Grok sign-in end to end against a loopback issuer and a fake browser.
#include "provider-auth/grok_sign_in.hpp"

#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "platform/url_encoding.hpp"
#include "provider-auth/callback_pages.hpp"
#include "provider-auth/token_exchange.hpp"
#include "support/async.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/raw_tcp.hpp"
#include "support/spawned.hpp"

namespace tavrin_provider_auth::grok {
namespace {

using namespace std::chrono_literals;
using tavrin_platform::Json;
using tavrin_test::FakeBrowser;
using tavrin_test::FakeOAuthIssuer;

std::uint16_t redirect_port(const std::string& authorize_url) {
  const auto q = tavrin_test::parse_form(tavrin_platform::url::query_of(authorize_url));
  const std::string& redirect = q.at("redirect_uri");
  const auto colon = redirect.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(redirect.substr(colon + 1)));
}

struct GrokSignIn : ::testing::Test {
  FakeOAuthIssuer issuer{FakeOAuthIssuer::Paths::Grok};
  FakeBrowser browser;
  tavrin_platform::http::Client client;

  GrokSignIn() { issuer.expected_client_id = std::string(kClientId); }

  tavrin_platform::Result<GrokTokens> sign_in(std::chrono::milliseconds limit = 10s,
                                              tavrin_platform::CancellationToken cancel = {}) {
    // The two extra slashes check on each sign-in that Endpoints::at trims them. Left in place,
    // they would end up in front of the paths the issuer is asked for.
    return tavrin_test::run_boxed(login(client, Endpoints::at(issuer.url() + "//"), limit, browser.opener(), cancel));
  }
};

TEST(GrokAuthorize, UrlCarriesTheEightPairsInOrder) {
  tavrin_platform::PkceFlow flow{"verifier", "CHALLENGE", "STATE"};
  EXPECT_EQ(authorize_url(flow, Endpoints::at("https://issuer.example//"), "http://127.0.0.1:5/callback"),
            "https://issuer.example/oauth2/authorize?response_type=code&client_id=" + std::string(kClientId) +
                "&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcallback"
                "&scope=openid%20profile%20email%20offline_access%20grok-cli%3Aaccess%20api%3Aaccess"
                "&code_challenge=CHALLENGE&code_challenge_method=S256&state=STATE&referrer=tavrin");
}

TEST_F(GrokSignIn, CompletesWithClaimsOfTheIdToken) {
  FakeOAuthIssuer::Script s;
  s.id_claims = Json{{"sub", "user-1"}, {"email", "me@example.com"}};
  issuer.script(s);
  // The exact moment of the exchange is unknown, so expires_at is bracketed by two clock readings.
  // With 1000 before, 1001 at the exchange and 1002 after, 4601 falls within 4600 to 4602.
  const auto before = token_exchange::unix_now();
  auto tokens = sign_in();
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  EXPECT_EQ(tokens->refresh_token, "refresh-1");
  EXPECT_EQ(tokens->account_id, "user-1");
  EXPECT_EQ(tokens->email, "me@example.com");
  EXPECT_TRUE(tokens->id_token);
  EXPECT_GE(tokens->expires_at, before + 3600);
  EXPECT_LE(tokens->expires_at, token_exchange::unix_now() + 3600);
  // The ID token already gave both subject and email, so no userinfo request may be made.
  EXPECT_EQ(issuer.userinfo_requests(), 0u);

  const auto seen = browser.seen();
  EXPECT_EQ(seen.callback_status, 200);
  EXPECT_EQ(seen.callback_body, kGrokSuccessPage);
  const std::uint16_t port = redirect_port(seen.authorize_url);
  EXPECT_FALSE(tavrin_test::port_accepts(port));

  // The exchange: the form in its order, JSON asked for.
  tavrin_test::RecordedRequest exchange;
  for (const auto& r : issuer.server().requests())
    if (r.path == "/oauth2/token") exchange = r;
  EXPECT_EQ(exchange.header("accept"), "application/json");
  const auto form = tavrin_test::parse_form(exchange.body);
  // The port and the verifier differ from run to run, so both are taken from what was observed;
  // the rest of the body is fixed, including the order of its fields.
  EXPECT_EQ(exchange.body, "grant_type=authorization_code&code=code-1&redirect_uri=" +
                               tavrin_platform::url::percent_encode(fmt::format("http://127.0.0.1:{}/callback", port)) +
                               "&client_id=" + std::string(kClientId) + "&code_verifier=" + form.at("code_verifier"));
  // PKCE allows verifiers of 43 to 128 characters, so this length is within bounds.
  EXPECT_EQ(form.at("code_verifier").size(), 86u);
}

TEST_F(GrokSignIn, FillsTheIdentityFromUserinfo) {
  FakeOAuthIssuer::Script s;
  // With no ID token and no subject or email in the access token, the identity has to come from
  // userinfo. That answer has no email either, so preferred_username "pu" fills the field, ahead
  // of name "N".
  s.access_claims = Json{{"scope", "x"}};
  s.userinfo = tavrin_test::ScriptedResponse::json(200, R"({"sub":"s-9","preferred_username":"pu","name":"N"})");
  issuer.script(s);
  auto tokens = sign_in();
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  EXPECT_EQ(tokens->account_id, "s-9");
  EXPECT_EQ(tokens->email, "pu");
  EXPECT_FALSE(tokens->id_token);
  EXPECT_EQ(issuer.userinfo_requests(), 1u);
  tavrin_test::RecordedRequest info;
  for (const auto& r : issuer.server().requests())
    if (r.path == "/oauth2/userinfo") info = r;
  // Userinfo is called with the access token as bearer. The comparison relies on make_jwt giving
  // the same text for the same claims.
  EXPECT_EQ(info.header("authorization"), "Bearer " + tavrin_test::make_jwt(Json{{"scope", "x"}}));

  // A refused userinfo request must not fail the sign-in: the access token's own subject is used
  // and the email stays empty.
  s.userinfo = tavrin_test::ScriptedResponse::json(401, R"({"error":"invalid_token"})");
  s.access_claims = Json{{"sub", "only-sub"}};
  issuer.script(s);
  tokens = sign_in();
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  EXPECT_EQ(tokens->account_id, "only-sub");
  EXPECT_FALSE(tokens->email);
}

// The cases run in sequence on one issuer and one browser, so whatever a case sets remains in
// force until it is replaced or reset.
TEST_F(GrokSignIn, Failures) {
  FakeOAuthIssuer::Script denied;
  denied.deny = true;
  issuer.script(denied);
  EXPECT_EQ(sign_in().message(), "Sign-in was denied: User denied");
  EXPECT_EQ(browser.seen().callback_status, 400);
  EXPECT_EQ(browser.seen().callback_body, kFailurePage);

  // Clears the denial, so that the callback carries a code and the state comparison decides the
  // outcome.
  issuer.script({});
  browser.forged_state = "forged";
  EXPECT_EQ(sign_in().message(), "Sign-in state mismatch");
  // Without this reset the cases below would stop at the state mismatch.
  browser.forged_state.reset();

  FakeOAuthIssuer::Script refused;
  refused.token_response = tavrin_test::ScriptedResponse::json(403, R"({"error":"access_denied"})");
  issuer.script(refused);
  EXPECT_EQ(sign_in().message(),
            "403 Forbidden: access_denied. Grok sign-in needs a SuperGrok or X Premium+ subscription.");

  // A first sign-in has no earlier refresh token to keep, so an answer without one is an error. A
  // refresh treats the same answer as success.
  FakeOAuthIssuer::Script no_refresh;
  no_refresh.refresh_token.reset();
  issuer.script(no_refresh);
  EXPECT_EQ(sign_in().message(), "Token response has no refresh_token");

  browser.mode = FakeBrowser::Mode::Fail;
  EXPECT_EQ(sign_in().message(), "Cannot open the browser: no browser");
  EXPECT_FALSE(tavrin_test::port_accepts(redirect_port(browser.seen().authorize_url)));

  browser.mode = FakeBrowser::Mode::Ignore;
  // The ignoring browser doesn't call back, so the limit itself ends the login. 200ms keeps that
  // wait short compared with the default 10s.
  EXPECT_EQ(sign_in(200ms).message(), "Timed out waiting for the browser");
  EXPECT_FALSE(tavrin_test::port_accepts(redirect_port(browser.seen().authorize_url)));
}

TEST_F(GrokSignIn, TokenEndpointUnreachable) {
  browser.mode = FakeBrowser::Mode::Ignore;
  // The issuer is gone by the time the code is exchanged: the browser
  // itself calls the callback here.
  auto endpoints = Endpoints::at("http://127.0.0.1:1");
  // Stands in for the browser: it copies the state out of the authorize URL, since a different one
  // would end in a mismatch before the exchange. The code can be arbitrary because no issuer
  // checks it. The URL is taken by value so that it lives in the coroutine frame.
  auto opener = [](std::string url) -> tavrin_platform::Task<tavrin_platform::Result<void>> {
    const auto q = tavrin_test::parse_form(tavrin_platform::url::query_of(url));
    const std::string target = "/callback?code=c&state=" + tavrin_platform::url::percent_encode(q.at("state"));
    const std::uint16_t port = redirect_port(url);
    auto job = [port, target] {
      tavrin_test::raw_exchange(port, "GET " + target + " HTTP/1.1\r\n\r\n");
    };
    // raw_exchange blocks until the callback is answered, and the login being tested has to answer
    // it. Running it as a blocking job keeps the coroutine's thread free for that. The job holds
    // copies of port and target.
    co_await tavrin_platform::spawn_blocking(job);
    co_return tavrin_platform::Result<void>{};
  };
  auto r = tavrin_test::run_boxed(login(client, endpoints, 10s, opener));
  ASSERT_FALSE(r.ok());
  // Just the prefix is compared, as the rest comes from the transport.
  EXPECT_EQ(r.message().rfind("Token request failed: ", 0), 0u) << r.message();
}

TEST_F(GrokSignIn, CancellingFreesThePort) {
  browser.mode = FakeBrowser::Mode::Ignore;
  tavrin_platform::CancellationToken cancel;
  tavrin_test::Spawned<tavrin_platform::Result<GrokTokens>> handle(login(client, Endpoints::at(issuer.url()), 20s, browser.opener(), cancel));
  while (browser.seen().authorize_url.empty()) std::this_thread::sleep_for(5ms);
  // Readable once the loop above has seen the URL; before that there is no redirect_uri to parse.
  const std::uint16_t port = redirect_port(browser.seen().authorize_url);
  EXPECT_TRUE(tavrin_test::port_accepts(port));
  cancel.cancel();
  EXPECT_EQ(handle.result().message(), "Sign-in cancelled");
  EXPECT_FALSE(tavrin_test::port_accepts(port));
}

}  // namespace
}  // namespace tavrin_provider_auth::grok
