/*
 * Runs the token step of the Grok and ChatGPT clients against a scripted local HTTP server and an
 * in-memory token source. A test fills a fixture with tokens of a chosen remaining life, scripts
 * the token endpoint where a renewal is expected, and then drives the step to its result. It
 * checks the result together with what the source now holds and how many requests or stores took
 * place. Handlers must be scripted before the step runs, because the step contacts the server
 * while it runs.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/providers/sign_in_token_source.hpp"
#include "platform/json.hpp"
#include "platform/runtime.hpp"
#include "provider-auth/token_exchange.hpp"
#include "support/async.hpp"
#include "support/jwt.hpp"
#include "support/run_value.hpp"
#include "support/test_http_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace http = tavrin_platform::http;
namespace pgrok = tavrin_agent::providers::grok;
namespace pchat = tavrin_agent::providers::chatgpt;
using tavrin_platform::Json;
using tavrin_platform::make_error;
using tavrin_platform::Result;
using tavrin_platform::Task;
using tavrin_provider_auth::chatgpt::ChatGptTokens;
using tavrin_provider_auth::grok::Endpoints;
using tavrin_provider_auth::grok::GrokTokens;
using tavrin_provider_auth::token_exchange::unix_now;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;

// An in-memory store, as the credential record would be.
template <class Tokens, class Base>
class StepSource : public Base {
 public:
  // `missing` is the error text that a read gives while no tokens are held.
  explicit StepSource(std::optional<Tokens> t, std::string missing) : tokens_(std::move(t)), missing_(std::move(missing)) {}

  // Hands out a copy made under the lock. The body has no co_await while the guard is held; keep
  // it so, or the mutex would stay locked across a suspension.
  Task<Result<Tokens>> tokens() override {
    std::lock_guard g(mu_);
    ++reads_;
    if (!tokens_) co_return make_error(missing_);
    co_return *tokens_;
  }
  Task<Result<void>> store(Tokens t) override {
    std::lock_guard g(mu_);
    // Counted before the error check, so stores() gives attempts, failed ones included.
    ++stores_;
    // Leaving before the assignment keeps the old tokens in place when a store fails.
    if (store_error_) co_return make_error(*store_error_);
    tokens_ = std::move(t);
    co_return Result<void>();
  }

  // Stands for a writer other than the step: it neither counts as a store nor obeys fail_stores,
  // so stores() == 0 still proves that the step itself wrote nothing.
  void set(std::optional<Tokens> t) {
    std::lock_guard g(mu_);
    tokens_ = std::move(t);
  }
  std::optional<Tokens> get() const {
    std::lock_guard g(mu_);
    return tokens_;
  }
  void fail_stores(std::string text) {
    std::lock_guard g(mu_);
    store_error_ = std::move(text);
  }
  int stores() const {
    std::lock_guard g(mu_);
    return stores_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::optional<Tokens> tokens_;
  std::string missing_;
  std::optional<std::string> store_error_;
  int reads_ = 0;
  int stores_ = 0;
};

using GrokStepSource = StepSource<GrokTokens, pgrok::GrokTokenSource>;
using ChatSource = StepSource<ChatGptTokens, pchat::TokenSource>;

// `expires_in` is the life left in seconds, added to the current time: 300 means due to expire
// five minutes from now. The other fields are fixed, so a test can tell a carried-over value from
// a renewed one.
GrokTokens grok_token_record(std::uint64_t expires_in, std::string refresh = "r0") {
  return GrokTokens{"a0", std::move(refresh), "id0", "acct0", "me@x", unix_now() + expires_in};
}

ChatGptTokens chat_tokens(std::uint64_t expires_in, std::string refresh = "r0") {
  return ChatGptTokens{"a0", std::move(refresh), std::nullopt, "acct0", std::nullopt, unix_now() + expires_in};
}

// The server is declared first and therefore destroyed last, after the fixture has dropped its
// source and client.
struct GrokFixture {
  TestHttpServer server;
  std::shared_ptr<GrokStepSource> source;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();

  explicit GrokFixture(std::optional<GrokTokens> t)
      : source(std::make_shared<GrokStepSource>(std::move(t), "Grok is not connected")) {}

  // Every call passes the same source and client, which lets several steps from one fixture
  // compete for the same tokens.
  Task<Result<GrokTokens>> step() {
    return pgrok::fresh_tokens_from(source, client, Endpoints::at(server.base_url()));
  }
  Result<GrokTokens> run_step() { return tavrin_test::run_value(step()); }
};

struct ChatFixture {
  TestHttpServer server;
  std::shared_ptr<ChatSource> source;
  std::shared_ptr<http::Client> client = std::make_shared<http::Client>();

  explicit ChatFixture(std::optional<ChatGptTokens> t)
      : source(std::make_shared<ChatSource>(std::move(t), "ChatGPT is not connected")) {}

  Result<ChatGptTokens> run_step() {
    return tavrin_test::run_value(pchat::fresh_tokens_from(
        source, client, tavrin_provider_auth::chatgpt::Endpoints::at(server.base_url())));
  }
};

TEST(GrokTokenStep, UsesTokensThatAreNotDue) {
  GrokFixture f(grok_token_record(3600));  // well clear of the margin: the fixture itself takes time
  // Copied before the step, so the comparison would notice a change to any field.
  const auto before = *f.source->get();
  auto r = f.run_step();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, before);
  EXPECT_EQ(f.server.request_count(), 0u);
  EXPECT_EQ(f.source->stores(), 0);
}

TEST(GrokTokenStep, RenewsDueTokensAndStoresThem) {
  // 300 seconds left already counts as due, while the 3600 of the test above does not.
  GrokFixture f(grok_token_record(300));
  f.server.on("/oauth2/token", ScriptedResponse::json(200, R"({"access_token":"a1","expires_in":7200})"));
  auto r = f.run_step();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->access_token, "a1");
  EXPECT_EQ(r->refresh_token, "r0");  // the answer gave none
  EXPECT_EQ(r->account_id, "acct0");  // carried over
  EXPECT_EQ(r->email, "me@x");
  EXPECT_FALSE(r->id_token);          // not carried over
  // The expiry was computed a little before this line reads the clock, so five seconds of slack
  // absorb the time between.
  EXPECT_GE(r->expires_at, unix_now() + 7200 - 5);
  EXPECT_EQ(f.source->get(), *r);
  EXPECT_EQ(f.source->stores(), 1);
  ASSERT_EQ(f.server.request_count(), 1u);
  // The trailing & ends the form value, so a longer token that merely starts with r0 would not
  // match.
  EXPECT_NE(f.server.requests()[0].body.find("refresh_token=r0&"), std::string::npos);
}

TEST(GrokTokenStep, RenewedClaimsReplaceTheOldAccount) {
  GrokFixture f(grok_token_record(0));
  // The account and email come from the claims inside the access token, as the answer has no
  // id_token. They must win over the stored acct0 and me@x.
  const std::string access = tavrin_test::make_jwt({{"sub", "acct1"}, {"email", "new@x"}});
  f.server.on("/oauth2/token", ScriptedResponse::json(200, Json{{"access_token", access}, {"refresh_token", "r1"}}.dump()));
  auto r = f.run_step();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->account_id, "acct1");
  EXPECT_EQ(r->email, "new@x");
  EXPECT_EQ(r->refresh_token, "r1");
}

TEST(GrokTokenStep, FailureTexts) {
  {
    GrokFixture f(std::nullopt);
    auto r = f.run_step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Grok is not connected");
  }
  {
    GrokFixture f(grok_token_record(10));
    const auto old = *f.source->get();
    f.server.on("/oauth2/token", ScriptedResponse::json(403, R"({"error":"access_denied"})"));
    auto r = f.run_step();
    ASSERT_FALSE(r.ok());
    // For a 403 the step appends the subscription hint to the status and error code. The stored
    // tokens stay untouched and no store is attempted.
    EXPECT_EQ(r.message(),
              "403 Forbidden: access_denied. Grok sign-in needs a SuperGrok or X Premium+ subscription.");
    EXPECT_EQ(f.source->get(), old);
    EXPECT_EQ(f.source->stores(), 0);
  }
}

TEST(GrokTokenStep, FailedStoreKeepsTheOldTokens) {
  GrokFixture f(grok_token_record(10));
  const auto old = *f.source->get();
  // The renewal itself succeeds here. The store's error must still become the result, so the
  // caller never gets a1, which was not saved.
  f.source->fail_stores("Cannot save credentials.json: disk full");
  f.server.on("/oauth2/token", ScriptedResponse::json(200, R"({"access_token":"a1","refresh_token":"r1"})"));
  auto r = f.run_step();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "Cannot save credentials.json: disk full");
  EXPECT_EQ(f.source->get(), old);
  EXPECT_EQ(f.server.request_count(), 1u);  // not repeated
}

TEST(GrokTokenStep, RefusalAdoptsTokensStoredMeanwhile) {
  GrokFixture f(grok_token_record(10));
  const GrokTokens other{"a9", "r9", std::nullopt, "acct0", std::nullopt, unix_now() + 3600};
  auto source = f.source;
  // The handler swaps the tokens before it answers, so by the time the step sees the refusal the
  // source already holds a9 and r9. Finding tokens that differ from the ones it sent and are not
  // due, the step returns those instead of the error.
  f.server.on("/oauth2/token", [source, other](const tavrin_test::RecordedRequest&) {
    source->set(other);  // the sign-in stored new tokens while we renewed
    return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
  });
  auto r = f.run_step();
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(*r, other);
  EXPECT_EQ(f.source->stores(), 0);
}

TEST(GrokTokenStep, RefusalWithTheSameOrDueTokensFails) {
  // The first pass leaves r0 in place. The second replaces it with r9, which has only 10 seconds
  // left and is due as well. Neither can be adopted, so the refusal itself is reported.
  for (const bool due_replacement : {false, true}) {
    GrokFixture f(grok_token_record(10));
    auto source = f.source;
    f.server.on("/oauth2/token", [source, due_replacement](const tavrin_test::RecordedRequest&) {
      if (due_replacement) source->set(grok_token_record(10, "r9"));
      return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
    });
    auto r = f.run_step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "400 Bad Request: invalid_grant");
  }
}

TEST(GrokTokenStep, ConcurrentRepliesRenewOnce) {
  GrokFixture f(grok_token_record(10));
  std::atomic<int> renewals{0};
  f.server.on("/oauth2/token", [&renewals](const tavrin_test::RecordedRequest& req) {
    // The first renewal has n = 1 and must send r0; it gets a1 and r1. A second one would have n =
    // 2 and need r1, so a reply that sent the old r0 again would be refused and fail the test.
    const int n = ++renewals;
    // A rotating issuer: only the newest refresh token is accepted.
    const bool current = req.body.find("refresh_token=r" + std::to_string(n - 1) + "&") != std::string::npos;
    if (!current) return ScriptedResponse::json(400, R"({"error":"invalid_grant"})");
    ScriptedResponse resp = ScriptedResponse::json(
        200, Json{{"access_token", "a" + std::to_string(n)}, {"refresh_token", "r" + std::to_string(n)}}.dump());
    // Holds the first renewal open long enough for the other replies to reach the step while it is
    // still pending.
    resp.head_delay = 150ms;
    return resp;
  });
  constexpr int kReplies = 8;
  auto results = tavrin_test::run([&]() -> Task<std::vector<Result<GrokTokens>>> {
    auto ex = co_await boost::asio::this_coro::executor;
    std::vector<tavrin_platform::JoinHandle<std::optional<Result<GrokTokens>>>> handles;
    // All steps are spawned before the first join; joining inside this loop would run them one
    // after another and test no overlap.
    for (int i = 0; i < kReplies; ++i) handles.push_back(tavrin_platform::spawn(ex, tavrin_test::as_optional(f.step())));
    std::vector<Result<GrokTokens>> out;
    for (auto& h : handles) {
      auto joined = h.join();
      out.push_back(std::move(*co_await std::move(joined)));
    }
    co_return out;
  }());
  // One renewal and one store must serve all eight replies, each of which ends up with the same a1
  // and r1.
  EXPECT_EQ(renewals.load(), 1);
  EXPECT_EQ(f.source->stores(), 1);
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->access_token, "a1");
    EXPECT_EQ(r->refresh_token, "r1");
  }
}

TEST(ChatGptTokenStep, MarginAndRenewal) {
  {
    ChatFixture f(chat_tokens(3600));  // the exact margin is checked on the records themselves
    auto r = f.run_step();
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(r->access_token, "a0");
    EXPECT_EQ(f.server.request_count(), 0u);
  }
  // With 60 seconds left the ChatGPT tokens are due, so the step must go to the server.
  ChatFixture f(chat_tokens(60));
  // The new account id is read from this id_token's claim, and replaces acct0.
  const std::string id = tavrin_test::make_jwt({{"chatgpt_account_id", "acct1"}});
  f.server.on("/oauth/token",
              ScriptedResponse::json(200, Json{{"access_token", "a1"}, {"refresh_token", "r1"}, {"id_token", id}}.dump()));
  auto r = f.run_step();
  ASSERT_TRUE(r.ok()) << r.message();
  // The expiry is compared with itself here, which leaves it out of this check; the next line
  // bounds it.
  EXPECT_EQ(*r, (ChatGptTokens{"a1", "r1", id, "acct1", std::nullopt, r->expires_at}));
  // The answer names no expires_in, so this checks the fallback life of about an hour, again with
  // five seconds of slack.
  EXPECT_GE(r->expires_at, unix_now() + 3600 - 5);
  EXPECT_EQ(f.source->get(), *r);
}

TEST(ChatGptTokenStep, FailureTexts) {
  {
    ChatFixture f(std::nullopt);
    auto r = f.run_step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "ChatGPT is not connected");
  }
  {
    ChatFixture f(chat_tokens(0));
    const auto old = *f.source->get();
    // A missing refresh_token is an error here, whereas the Grok step keeps the old one. The
    // stored tokens must survive the failure.
    f.server.on("/oauth/token", ScriptedResponse::json(200, R"({"access_token":"a1"})"));
    auto r = f.run_step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Token response has no refresh_token");
    EXPECT_EQ(f.source->get(), old);
  }
  {
    ChatFixture f(chat_tokens(0));
    // a1 is no JWT and there is no id_token, so no claim yields an account id. The stored acct0 is
    // not used in its place.
    f.server.on("/oauth/token", ScriptedResponse::json(200, R"({"access_token":"a1","refresh_token":"r1"})"));
    auto r = f.run_step();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.message(), "Sign-in token carries no ChatGPT account id");
  }
}

}  // namespace
