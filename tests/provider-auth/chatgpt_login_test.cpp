// The ChatGPT sign-in end to end against a loopback issuer and a fake
// browser, on a free port instead of the fixed one.
#include "provider-auth/chatgpt_sign_in.hpp"

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "provider-auth/callback_pages.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "support/async.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/raw_tcp.hpp"
#include "support/spawned.hpp"

namespace tavrin_provider_auth::chatgpt {
namespace {

using namespace std::chrono_literals;
using tavrin_platform::Json;
using tavrin_test::FakeBrowser;
using tavrin_test::FakeOAuthIssuer;

// The string is compared whole, so both the set of pairs and their order are fixed. Called with
// the flow alone, the function falls back to the public issuer and port 1455. The verifier must
// stay out of the URL, which carries its challenge instead.
TEST(ChatGptAuthorize, UrlCarriesTheNinePairsInOrder) {
  tavrin_platform::PkceFlow flow{"verifier", "CHALLENGE", "STATE"};
  EXPECT_EQ(authorize_url(flow),
            "https://auth.openai.com/oauth/authorize?response_type=code&client_id=" + std::string(kClientId) +
                "&redirect_uri=http%3A%2F%2Flocalhost%3A1455%2Fauth%2Fcallback"
                "&scope=openid%20profile%20email%20offline_access&code_challenge=CHALLENGE"
                "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true"
                "&state=STATE");
}

// GoogleTest builds a new fixture per test, so scripts and browser modes don't carry over between
// tests, though they do persist between sign-ins within one.
struct ChatGptSignIn : ::testing::Test {
  FakeOAuthIssuer issuer{FakeOAuthIssuer::Paths::ChatGpt};
  FakeBrowser browser;
  tavrin_platform::http::Client client;
  tavrin_provider_auth::chatgpt::Setup setup;

  ChatGptSignIn() {
    issuer.expected_client_id = std::string(kClientId);
    setup.endpoints = Endpoints::at(issuer.url());
    // Chosen before the login starts, so a test knows the callback address in advance and can
    // probe the port afterwards.
    setup.port = tavrin_test::free_port();
  }

  tavrin_platform::Result<ChatGptTokens> sign_in(std::chrono::milliseconds limit = 10s,
                                                 tavrin_platform::CancellationToken cancel = {}) {
    return tavrin_test::run_boxed(login(client, limit, browser.opener(), cancel, setup));
  }
};

TEST_F(ChatGptSignIn, CompletesWithTheAccountIdOfTheAuthClaim) {
  FakeOAuthIssuer::Script s;
  // The account id sits inside the object under kAuthClaim, while the email is a top-level claim.
  s.id_claims = Json{{std::string(kAuthClaim), {{"chatgpt_account_id", "acct-1"}}}, {"email", "me@example.com"}};
  issuer.script(s);
  auto tokens = sign_in();
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  EXPECT_EQ(tokens->account_id, "acct-1");
  EXPECT_EQ(tokens->email, "me@example.com");
  EXPECT_EQ(tokens->refresh_token, "refresh-1");
  const auto seen = browser.seen();
  EXPECT_EQ(seen.callback_status, 200);
  EXPECT_EQ(seen.callback_body, kChatGptSuccessPage);
  // rfind with position 0 can match nowhere but at the start, so a result of 0 means the URL has
  // this prefix. The code and state that follow are not compared here.
  EXPECT_EQ(seen.callback_url.rfind(fmt::format("http://localhost:{}/auth/callback?code=", setup.port), 0), 0u);
  // The listener must be gone by the time login returns.
  EXPECT_FALSE(tavrin_test::port_accepts(setup.port));
  const auto forms = issuer.token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(forms[0].at("redirect_uri"), redirect_uri(setup.port));
  tavrin_test::RecordedRequest exchange;
  // Keeps the last matching request. Without a match the record stays empty and the body check
  // below fails.
  for (const auto& r : issuer.server().requests())
    if (r.path == "/oauth/token") exchange = r;
  EXPECT_EQ(exchange.body.rfind("grant_type=authorization_code&code=code-1&redirect_uri=", 0), 0u);
  EXPECT_NE(exchange.header("accept"), "application/json");
}

// The three sign-ins share one port, so a listener left open by one would turn the next one's
// message into a listen error. The denying script is still set in the last case, but the browser
// fails before the issuer is reached.
TEST_F(ChatGptSignIn, Failures) {
  FakeOAuthIssuer::Script none;
  none.id_claims = Json{{"email", "x@example.com"}};
  issuer.script(none);
  EXPECT_EQ(sign_in().message(), "Sign-in token carries no ChatGPT account id");

  FakeOAuthIssuer::Script denied;
  denied.deny = true;
  issuer.script(denied);
  EXPECT_EQ(sign_in().message(), "Sign-in was denied: access_denied");
  EXPECT_EQ(browser.seen().callback_body, kFailurePage);

  browser.mode = FakeBrowser::Mode::Fail;
  EXPECT_EQ(sign_in().message(), "Cannot open the browser: no browser");
  EXPECT_FALSE(tavrin_test::port_accepts(setup.port));
}

// A taken port doesn't stop the browser from being opened, yet the result is still the listen
// error. The held callback has to outlive sign_in, or the port would be free again.
TEST_F(ChatGptSignIn, PortTakenStillOpensTheBrowser) {
  auto held = grok::Callback::bind(tavrin_test::runtime().executor());
  setup.port = held->port();
  browser.mode = FakeBrowser::Mode::Ignore;
  EXPECT_EQ(sign_in().message(), fmt::format("Cannot listen on port {}: Address already in use", setup.port));
  EXPECT_FALSE(browser.seen().authorize_url.empty());
}

TEST_F(ChatGptSignIn, CancellingFreesThePort) {
  browser.mode = FakeBrowser::Mode::Ignore;
  tavrin_platform::CancellationToken cancel;
  // The login runs in the background while this thread polls. Once the browser has the URL the
  // port must already accept connections, so waiting for it makes the next check dependable.
  tavrin_test::Spawned<tavrin_platform::Result<ChatGptTokens>> handle(login(client, 20s, browser.opener(), cancel, setup));
  while (browser.seen().authorize_url.empty()) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(tavrin_test::port_accepts(setup.port));
  cancel.cancel();
  EXPECT_EQ(handle.result().message(), "Sign-in cancelled");
  EXPECT_FALSE(tavrin_test::port_accepts(setup.port));
}

}  // namespace
}  // namespace tavrin_provider_auth::chatgpt
