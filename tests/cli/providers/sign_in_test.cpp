// The daemon side of the browser sign-ins and the token sources: tokens
// stored through the application state, the issuer from the environment,
// and the browser started as a program.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/browser.hpp"
#include "cli/config/config.hpp"
#include "cli/providers/provider_auth.hpp"
#include "cli/providers/env_url.hpp"
#include "cli/providers/token_sources.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "support/async.hpp"
#include "support/raw_tcp.hpp"
#include "support/spawned.hpp"
#include "support/fake_credential_host.hpp"
#include "support/fake_oauth_issuer.hpp"
#include "support/temp_dir.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin {
namespace {

using namespace std::chrono_literals;
using credentials::ChatGptTokens;
using credentials::Credentials;
using credentials::GrokTokens;
using tavrin_platform::Json;
using tavrin_test::FakeBrowser;
using tavrin_test::FakeCredentialHost;
using tavrin_test::FakeOAuthIssuer;

// Exercises the path from a browser sign-in to stored credentials, with a fake issuer, a fake
// browser and a fake credential host over a temporary directory. Sign-ins and token sources both
// write through the host, which holds the entries in memory, saves them to disk and counts its
// pushes and events. The tests compare the returned tokens with the host's snapshot and the
// reloaded file, then make the sign-in or the save fail and check that the counts stand still.
GrokTokens grok_tokens(std::uint64_t expires_at) {
  GrokTokens t;
  t.access_token = "a";
  t.refresh_token = "r";
  t.expires_at = expires_at;
  return t;
}

TEST(GrokEndpoints, FromTheEnvironment) {
  tavrin_test::EnvGuard env;
  env.unset("TAVRIN_GROK_ISSUER");
  EXPECT_EQ(provider_auth::grok_endpoints().issuer, tavrin_provider_auth::grok::kDefaultIssuer);
  // Both trailing slashes must go before the path is appended, or the token address would contain
  // an empty segment. The blank value further down falls back to the default issuer.
  env.set("TAVRIN_GROK_ISSUER", "https://issuer.example//");
  EXPECT_EQ(provider_auth::grok_endpoints().token(), "https://issuer.example/oauth2/token");
  env.set("TAVRIN_GROK_ISSUER", "   ");
  EXPECT_EQ(provider_auth::grok_endpoints().issuer, tavrin_provider_auth::grok::kDefaultIssuer);
}

TEST(TokenSources, ReadTheCurrentEntry) {
  tavrin_test::TempDir dir;
  auto host = std::make_shared<FakeCredentialHost>(dir.path());
  // Both sources are built while the host is empty and read it on every call, which is why the
  // entry set later becomes visible without rebuilding them.
  providers::AppGrokTokenSource grok(host);
  providers::AppTokenSource chatgpt(host);
  EXPECT_EQ(tavrin_test::run_boxed(grok.tokens()).message(), "Grok is not connected");
  EXPECT_EQ(tavrin_test::run_boxed(chatgpt.tokens()).message(), "ChatGPT is not connected");
  Credentials c;
  c.grok = grok_tokens(1);  // long expired: handed back unchanged
  host->set(c);
  auto got = tavrin_test::run_boxed(grok.tokens());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, *c.grok);
  // Fields absent from the stored entry stay absent instead of turning into empty strings.
  EXPECT_FALSE(got->id_token || got->account_id || got->email);
  // A disconnection reaches a source built before it.
  host->set(Credentials{});
  EXPECT_EQ(tavrin_test::run_boxed(grok.tokens()).message(), "Grok is not connected");
  // Every source of a kind shares one renewal lock.
  providers::AppGrokTokenSource other(host);
  auto lock = grok.renewal_lock();
  // The guard keeps the lock held through the end of the test, so the `try_lock` below can succeed
  // only if the two sources had separate locks.
  auto guard = tavrin_test::run(lock.lock());
  auto second = other.renewal_lock();
  EXPECT_FALSE(second.try_lock());
}

// A directory where credentials.json belongs makes every save fail, even
// for a user whom file permissions do not stop.
void block_credentials_file(const std::filesystem::path& home) {
  const auto path = Credentials::path_in(home);
  // Removing a file that does not exist is not an error, so this works whether or not a save came
  // first. The child directory keeps the blocking directory non-empty, so a plain remove of that
  // path fails too.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path / "in-the-way");
}

TEST(TokenSources, StoreSavesPushesAndAnnounces) {
  tavrin_test::TempDir dir;
  auto host = std::make_shared<FakeCredentialHost>(dir.path());
  providers::AppTokenSource source(host);
  ChatGptTokens t;
  t.access_token = "new";
  t.refresh_token = "r2";
  t.account_id = "acct";
  t.expires_at = 99;
  // Taken before the store as a lower bound for the change stamp, which avoids depending on the
  // exact clock reading.
  const double before = config::now_secs();
  ASSERT_TRUE(tavrin_test::run_boxed(source.store(t)).ok());
  const Credentials now = host->snapshot();
  EXPECT_EQ(now.chatgpt, t);
  EXPECT_GE(now.changed_at.at("chatgpt"), before);
  // Reloads from disk, separately from the in-memory snapshot, to show that the save really
  // happened.
  EXPECT_EQ(Credentials::load(dir.path()).chatgpt, t);
  EXPECT_EQ(host->pushes.load(), 1);
  EXPECT_EQ(host->events.load(), 1);
  EXPECT_EQ(tavrin_test::run_boxed(source.tokens()).value(), t);

  // A save that fails: the error's text, the entry kept in memory, nothing
  // pushed or announced.
  block_credentials_file(dir.path());
  // A different token value makes it possible to tell the kept entry from the one stored earlier.
  t.access_token = "newer";
  auto failed = tavrin_test::run_boxed(source.store(t));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.message().empty());
  // Memory moves ahead of the file here: the new token is in use although saving it failed, while
  // the counts below remain at one.
  EXPECT_EQ(host->snapshot().chatgpt->access_token, "newer");
  EXPECT_EQ(host->pushes.load(), 1);
  EXPECT_EQ(host->events.load(), 1);
}

TEST(ConnectGrok, SignsInAndStoresTheTokens) {
  FakeOAuthIssuer issuer(FakeOAuthIssuer::Paths::Grok);
  FakeOAuthIssuer::Script s;
  // The email claim in the id token is what later appears as the status detail.
  s.id_claims = Json{{"sub", "u"}, {"email", "me@example.com"}};
  issuer.script(s);
  tavrin_test::EnvGuard env;
  env.set("TAVRIN_GROK_ISSUER", issuer.url() + "/");
  tavrin_test::TempDir dir;
  auto host = std::make_shared<FakeCredentialHost>(dir.path());
  FakeBrowser browser;
  auto tokens = tavrin_test::run_boxed(provider_auth::connect_grok(host, browser.opener()));
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  EXPECT_EQ(host->snapshot().grok, *tokens);
  // The status list has a fixed order: index 5 is Grok, and the ChatGPT test reads index 4.
  EXPECT_EQ(host->snapshot().statuses()[5].detail, "me@example.com");
  EXPECT_TRUE(host->snapshot().changed_at.count("grok"));
  EXPECT_EQ(Credentials::load(dir.path()).grok, *tokens);
  EXPECT_EQ(host->events.load(), 1);

  // A failed sign-in stores nothing.
  browser.mode = FakeBrowser::Mode::Fail;
  EXPECT_EQ(tavrin_test::run_boxed(provider_auth::connect_grok(host, browser.opener())).message(),
            "Cannot open the browser: no browser");
  // Still the single event of the first sign-in, so the failed attempt announced nothing.
  EXPECT_EQ(host->events.load(), 1);
}

TEST(ConnectChatGpt, SignsInStoresAndReportsStoringFailures) {
  FakeOAuthIssuer issuer(FakeOAuthIssuer::Paths::ChatGpt);
  FakeOAuthIssuer::Script s;
  // Places the account id directly at the top of the access token's claims, where the sign-in must
  // find it.
  s.access_claims = Json{{"chatgpt_account_id", "top-level"}};
  // With no lifetime from the issuer, the expiry has to come from a fallback of at least an hour:
  // starting at 1000, it must be 4600 or later.
  s.expires_in = nullptr;
  issuer.script(s);
  tavrin_test::TempDir dir;
  auto host = std::make_shared<FakeCredentialHost>(dir.path());
  FakeBrowser browser;
  tavrin_provider_auth::chatgpt::Setup setup;
  setup.endpoints = tavrin_provider_auth::chatgpt::Endpoints::at(issuer.url());
  // A port picked at run time avoids clashing with whatever already listens on a fixed one.
  setup.port = tavrin_test::free_port();
  const auto before = static_cast<std::uint64_t>(config::now_unix());
  auto tokens = tavrin_test::run_boxed(provider_auth::connect_chatgpt(host, browser.opener(), {}, setup));
  ASSERT_TRUE(tokens.ok()) << tokens.message();
  EXPECT_EQ(tokens->account_id, "top-level");
  EXPECT_GE(tokens->expires_at, before + 3600);
  EXPECT_EQ(host->snapshot().chatgpt, *tokens);
  // No email claim was scripted, so the detail falls back to a generic text.
  EXPECT_EQ(host->snapshot().statuses()[4].detail, "Signed in");

  // The issuer and browser still work, so the second sign-in gets its tokens and fails only on
  // saving them. That failure must reach the caller, and the event count stays at one.
  block_credentials_file(dir.path());
  auto failed = tavrin_test::run_boxed(provider_auth::connect_chatgpt(host, browser.opener(), {}, setup));
  ASSERT_FALSE(failed.ok());
  EXPECT_FALSE(failed.message().empty());
  EXPECT_EQ(host->events.load(), 1);
}

}  // namespace
}  // namespace tavrin
