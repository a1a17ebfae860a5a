// The two clients that authorise with a sign-in (Grok and ChatGPT): their
// request bodies and headers, and the token step seen from a reply.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>

#include "agent/providers/chatgpt.hpp"
#include "agent/providers/grok.hpp"
#include "platform/json.hpp"
#include "stream_fixtures.hpp"
#include "support/test_http_server.hpp"

namespace {

using namespace tavrin_agent;
using namespace tavrin_agent::types;
using provider::AssistantEvent;
using providers::chatgpt::ChatGptProvider;
using providers::grok::GrokProvider;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;
using tavrin_provider_auth::chatgpt::ChatGptTokens;
using tavrin_provider_auth::grok::GrokTokens;
using tavrin_test::ScriptedResponse;
using tavrin_test::TestHttpServer;
namespace ev = provider::event;

// Unix time in seconds, the unit of expires_at, so tests can place an expiry relative to the
// present.
std::uint64_t now_secs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An in-memory sign-in; `fail` makes `tokens` report that text.
template <class Tokens, class Base>
class MemorySource : public Base {
 public:
  // An empty optional stands for a user who has not signed in.
  explicit MemorySource(std::optional<Tokens> t) : tokens_(std::move(t)) {}
  Task<Result<Tokens>> tokens() override {
    // The lock is held to the end of the coroutine. That works because there is no co_await in
    // between: a suspended coroutine could resume on another thread, and a mutex must be released
    // by the thread that locked it.
    std::lock_guard g(mu_);
    // The error text is the source's own; the client puts its sign-in prefix in front of it.
    if (!tokens_) co_return tavrin_platform::make_error(missing_);
    co_return *tokens_;
  }
  // Replaces the tokens and counts the call under one lock. Storing equal tokens counts as well,
  // so stores() tells whether a renewal was saved even when the contents look unchanged.
  Task<Result<void>> store(Tokens t) override {
    std::lock_guard g(mu_);
    tokens_ = std::move(t);
    ++stores_;
    co_return Result<void>();
  }
  // Returns a copy, so the caller can inspect it after the lock is released.
  std::optional<Tokens> stored() {
    std::lock_guard g(mu_);
    return tokens_;
  }
  int stores() {
    std::lock_guard g(mu_);
    return stores_;
  }
  // Read under the lock but set without it, so a test has to set it before handing the source to a
  // client.
  std::string missing_ = "not connected";

 private:
  std::mutex mu_;
  std::optional<Tokens> tokens_;
  int stores_ = 0;
};
using GrokSource = MemorySource<GrokTokens, providers::grok::GrokTokenSource>;
using ChatGptSource = MemorySource<ChatGptTokens, providers::chatgpt::TokenSource>;

// expires_at decides whether a reply renews first. Tests that merely build a body pass 0, since
// building a body does not require live tokens.
GrokTokens grok_tokens(std::uint64_t expires_at) {
  return GrokTokens{"grok-access", "grok-refresh", std::nullopt, std::string("acct"), std::nullopt, expires_at};
}
// The account "acct-1" is what the account header shows until a renewal brings another one.
ChatGptTokens chatgpt_tokens(std::uint64_t expires_at) {
  return ChatGptTokens{"gpt-access", "gpt-refresh", std::nullopt, "acct-1", std::nullopt, expires_at};
}

// Has a usage of 3 + 2 = 5 tokens, so a model with prices yields a cost above zero.
const std::string kCompleted =
    R"(data: {"type":"response.completed","response":{"status":"completed","usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})"
    "\n\n";

// The system prompt is set to an empty string, which the bodies show as "instructions":"". Without
// a session the option stays unset and no cache key is sent.
provider::ModelRequest request_with(std::optional<std::string> session, bool with_tool) {
  provider::ModelRequest r;
  r.system_prompt = "";
  r.messages.push_back(UserMessage::text("hi"));
  if (with_tool) r.tools.push_back(provider::ToolSpec{"read", "Reads", Json{{"type", "object"}}});
  if (session) r.options.session_id = *session;
  return r;
}

TEST(GrokClient, BodyToolsAndReasoning) {
  GrokProvider p(std::make_shared<GrokSource>(grok_tokens(0)));
  EXPECT_EQ(p.model, "grok-4.7");
  EXPECT_NE(p.model_info(), nullptr);
  // Both built-in searches are present even when the caller brings no tools. For that reason
  // tool_choice and parallel_tool_calls are sent as well, while the API-key client omits them for
  // a request without tools.
  const Json bare = p.body(request_with(std::nullopt, false));
  EXPECT_EQ(tavrin_platform::to_compact(bare),
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"","model":"grok-4.7","parallel_tool_calls":true,"store":false,"stream":true,)"
            R"("tool_choice":"auto","tools":[{"type":"web_search"},{"type":"x_search"}]})");
  const Json with_tool = p.body(request_with("s", true));
  ASSERT_EQ(with_tool["tools"].size(), 3u);
  // The caller's tools follow the two built-in ones, so the first of them is at index 2.
  EXPECT_EQ(with_tool["tools"][2]["name"], "read");
  EXPECT_EQ(with_tool["prompt_cache_key"], "s");

  // Both setters trim every trailing slash, so joining a path later cannot produce a double one.
  GrokProvider q = GrokProvider(std::make_shared<GrokSource>(grok_tokens(0)), "grok-unknown")
                       .with_base_url("http://h/v1///")
                       .with_issuer("http://issuer//");
  EXPECT_EQ(q.base_url, "http://h/v1");
  EXPECT_EQ(q.endpoints.token(), "http://issuer/oauth2/token");
  // A model missing from the catalogue is still usable: it has no entry, and images are assumed to
  // be supported.
  EXPECT_EQ(q.model_info(), nullptr);
  EXPECT_TRUE(q.supports_images());
}

TEST(GrokClient, RequestHeadersWithoutUserAgent) {
  TestHttpServer server;
  server.on("/v1/responses", ScriptedResponse::sse({kCompleted}));
  // An hour of validity is enough to skip renewal, which the zero stores at the end confirm.
  auto source = std::make_shared<GrokSource>(grok_tokens(now_secs() + 3600));
  GrokProvider p = GrokProvider(source).with_base_url(server.url("/v1/"));
  auto req = request_with("sess-9", false);
  req.options.headers["X-Extra"] = "1";
  const auto events = tavrin_test::collect_reply(p, req);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], AssistantEvent(ev::Start{}));
  // The cost is copied from the received event, so this comparison leaves the price open and fixes
  // the token counts. The next check then requires the cost to be positive.
  EXPECT_EQ(events[1], AssistantEvent(ev::Done{Usage{3, 2, 0, 0, 5, std::nullopt, events[1].get<ev::Done>().usage.cost},
                                               StopReason::Stop}));
  EXPECT_GT(events[1].get<ev::Done>().usage.cost.total, 0);
  const auto r = server.requests().at(0);
  EXPECT_EQ(r.target, "/v1/responses");
  EXPECT_EQ(r.header("authorization"), "Bearer grok-access");
  EXPECT_EQ(r.header("accept"), "text/event-stream");
  // No user agent goes out at all; an empty header would not compare equal to nullopt.
  EXPECT_EQ(r.header("user-agent"), std::nullopt);
  EXPECT_EQ(r.header("x-session-affinity"), "sess-9");
  EXPECT_EQ(r.header("x-extra"), "1");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(Json::parse(r.body)["prompt_cache_key"], "sess-9");
  EXPECT_EQ(source->stores(), 0);
}

TEST(GrokClient, SignInFailuresAreTheOnlyEvent) {
  TestHttpServer server;
  // Due tokens, and an issuer that refuses them as a free account.
  server.on("/oauth2/token", ScriptedResponse::json(403, R"({"error":"forbidden"})"));
  // Ten seconds of validity left already counts as due, so the client asks the issuer before it
  // sends the reply request.
  const GrokTokens due = grok_tokens(now_secs() + 10);
  auto source = std::make_shared<GrokSource>(due);
  // The backend and the issuer share one server, so its request count covers both and can prove
  // that the reply request was never sent.
  GrokProvider p = GrokProvider(source).with_base_url(server.base_url()).with_issuer(server.base_url());
  // The text is built from the sign-in prefix, the status, the issuer's error and, for this
  // refusal, a hint about the subscription. No Start precedes it.
  EXPECT_EQ(tavrin_test::collect_reply(p, request_with(std::nullopt, false)),
            (std::vector<AssistantEvent>{AssistantEvent::error(
                "Grok sign-in: 403 Forbidden: forbidden. Grok sign-in needs a SuperGrok or X Premium+ subscription.")}));
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].path, "/oauth2/token");
  // A failed renewal must leave the stored tokens as they were, so that a later attempt can still
  // use the refresh token.
  EXPECT_EQ(source->stored(), due);
  EXPECT_EQ(source->stores(), 0);
}

TEST(GrokClient, DueTokensAreRenewedStoredAndUsed) {
  TestHttpServer server;
  server.on("/oauth2/token",
            ScriptedResponse::json(200, R"({"access_token":"grok-new","refresh_token":"r2","expires_in":3600})"));
  server.on("/responses", ScriptedResponse::sse({kCompleted}));
  // Five minutes left is still treated as due, while the hour used in other tests is not. Renewal
  // therefore happens well ahead of the actual expiry.
  auto source = std::make_shared<GrokSource>(grok_tokens(now_secs() + 300));
  GrokProvider p = GrokProvider(source).with_base_url(server.base_url()).with_issuer(server.base_url());
  const auto events = tavrin_test::collect_reply(p, request_with(std::nullopt, false));
  ASSERT_EQ(events.size(), 2u);
  const auto requests = server.requests();
  // The order matters: the token request comes first, and the reply request then carries the new
  // access token in its header.
  ASSERT_EQ(requests.size(), 2u);
  // The token endpoint takes a form, not JSON like the reply endpoint.
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer grok-new");
  ASSERT_TRUE(source->stored());
  EXPECT_EQ(source->stored()->access_token, "grok-new");
  // The issuer's answer names no account, so the previous one is carried over into the stored
  // tokens.
  EXPECT_EQ(source->stored()->account_id, "acct");
}

TEST(GrokClient, ARefusedTokenIsNotRenewedWithinTheReply) {
  TestHttpServer server;
  server.on("/responses", ScriptedResponse::json(401, R"({"error":{"message":"token revoked"}})"));
  // By their expiry these tokens are still good, so the 401 is the only sign that they were
  // revoked.
  auto source = std::make_shared<GrokSource>(grok_tokens(now_secs() + 3600));
  GrokProvider p = GrokProvider(source).with_base_url(server.base_url()).with_issuer(server.base_url());
  const auto events = tavrin_test::collect_reply(p, request_with(std::nullopt, false));
  ASSERT_EQ(events.size(), 1u);
  ASSERT_TRUE(events[0].is<ev::Error>());
  EXPECT_NE(events[0].get<ev::Error>().message.find("token revoked"), std::string::npos);
  // The server's explanation is passed on, but the access token must not appear in the message.
  EXPECT_EQ(events[0].get<ev::Error>().message.find("grok-access"), std::string::npos);
  // The issuer is on this server too, so a count of one rules out both a renewal and a second try.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(source->stores(), 0);
}

TEST(ChatGptClient, BodyToolsAndReasoning) {
  ChatGptProvider p(std::make_shared<ChatGptSource>(chatgpt_tokens(0)));
  EXPECT_EQ(p.model, "gpt-6-sol");
  EXPECT_NE(p.model_info(), nullptr);
  // Holds the complete address of the endpoint, unlike the Grok client's base_url, to which a path
  // is added.
  EXPECT_EQ(p.backend_url, "https://chatgpt.com/backend-api/codex/responses");
  const Json bare = p.body(request_with(std::nullopt, false));
  EXPECT_EQ(tavrin_platform::to_compact(bare),
            R"({"input":[{"content":[{"text":"hi","type":"input_text"}],"role":"user","type":"message"}],)"
            R"("instructions":"","model":"gpt-6-sol","parallel_tool_calls":true,"store":false,"stream":true,)"
            R"("tool_choice":"auto","tools":[{"type":"web_search"}]})");
  // One built-in search plus the caller's tool makes two.
  EXPECT_EQ(p.body(request_with(std::nullopt, true))["tools"].size(), 2u);
}

TEST(ChatGptClient, HeaderOrderOfTheRequest) {
  request::RequestOptions options;
  options.session_id = "s1";
  options.headers["X-Extra"] = "1";
  // Calls the builder directly, so the headers can be compared as a whole list and in order, which
  // lookups by name on a recorded request would not show.
  const auto req = providers::chatgpt::build_request("http://h/x", chatgpt_tokens(0), options, Json{{"a", 1}});
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "http://h/x");
  EXPECT_EQ(req.body, R"({"a":1})");
  // The session id goes out under two names. The caller's own headers come after the client's,
  // with Content-Type last.
  const tavrin_platform::http::Headers want{{"Authorization", "Bearer gpt-access"},
                                            {"chatgpt-account-id", "acct-1"},
                                            {"OpenAI-Beta", "responses=experimental"},
                                            {"originator", "codex_cli_rs"},
                                            {"Accept", "text/event-stream"},
                                            {"session-id", "s1"},
                                            {"x-session-affinity", "s1"},
                                            {"X-Extra", "1"},
                                            {"Content-Type", "application/json"}};
  EXPECT_EQ(req.headers, want);
  const auto bare = providers::chatgpt::build_request("http://h/x", chatgpt_tokens(0), {}, Json::object());
  // Of the nine headers above, the two session headers and X-Extra depend on the options; without
  // them six remain.
  EXPECT_EQ(bare.headers.size(), 6u);
}

TEST(ChatGptClient, RenewedAccountReachesTheBackend) {
  TestHttpServer server;
  // No plain field of this answer names an account, so the new account id has to be taken from the
  // id_token.
  server.on("/oauth/token",
            ScriptedResponse::json(
                200, R"({"access_token":"gpt-new","refresh_token":"r2","expires_in":3600,)"
                     R"("id_token":"e30.eyJjaGF0Z3B0X2FjY291bnRfaWQiOiJhY2N0LW5ldyIsImVtYWlsIjoiYUBiLmMifQ.sig"})"));
  server.on("/backend-api/codex/responses", ScriptedResponse::sse({kCompleted}));
  // One minute left is due, so the renewal runs before the reply request.
  auto source = std::make_shared<ChatGptSource>(chatgpt_tokens(now_secs() + 60));
  ChatGptProvider p(source);
  // The reply and token addresses are set separately, and both must point to the test server to
  // keep the exchange local.
  p.backend_url = server.url("/backend-api/codex/responses");
  p.token_endpoints = tavrin_provider_auth::chatgpt::Endpoints::at(server.base_url());
  const auto events = tavrin_test::collect_reply(p, request_with("sess-2", false));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].is<ev::Done>());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/oauth/token");
  const auto& r = requests[1];
  EXPECT_EQ(r.header("authorization"), "Bearer gpt-new");
  // The request uses the account from the renewal and not "acct-1" from the old tokens. Sending
  // the new token with the old account would mix two sign-ins.
  EXPECT_EQ(r.header("chatgpt-account-id"), "acct-new");
  EXPECT_EQ(r.header("originator"), "codex_cli_rs");
  EXPECT_EQ(r.header("openai-beta"), "responses=experimental");
  EXPECT_EQ(r.header("session-id"), "sess-2");
  EXPECT_EQ(r.header("x-session-affinity"), "sess-2");
  EXPECT_EQ(r.header("user-agent"), std::nullopt);
  EXPECT_EQ(Json::parse(r.body)["prompt_cache_key"], "sess-2");
  EXPECT_EQ(Json::parse(r.body)["instructions"], "");
  ASSERT_TRUE(source->stored());
  // The new account is stored with the tokens, so the next reply starts from a matching pair.
  EXPECT_EQ(source->stored()->account_id, "acct-new");
}

// ---- the cases both clients share

using L = ThinkingLevel;

// Describes one client to the shared tests. It holds factories instead of finished clients,
// because the server's address is known only inside a running test and each thinking level gets a
// client of its own.
struct SignInClientCase {
  std::string name;
  // The client over a source holding `tokens` (none: it reports `missing`),
  // its requests going to `server`.
  std::function<std::unique_ptr<provider::Provider>(TestHttpServer& server, std::string missing)> not_connected;
  // The text the empty source reports; the failure below is the same text behind the client's
  // sign-in prefix.
  std::string missing;
  std::string failure;  // the reply's one event without tokens
  // The body at one thinking level, and the levels with the effort each sends.
  std::function<Json(std::optional<L> level)> body_at;
  // An empty effort means that the body must have no reasoning key at all.
  std::vector<std::pair<std::optional<L>, std::optional<std::string>>> levels;
  // Wraps an effort in the JSON the client sends, since the shape differs: Grok sends the effort
  // alone, ChatGPT adds a summary setting.
  std::function<Json(const std::string& effort)> reasoning;
};

std::vector<SignInClientCase> sign_in_client_cases() {
  std::vector<SignInClientCase> cases;
  // This client's efforts run from "low" to "xhigh", so levels outside that range move to the
  // nearest end: Minimal becomes "low" and Max becomes "xhigh".
  cases.push_back(SignInClientCase{
      "Grok",
      [](TestHttpServer& server, std::string missing) -> std::unique_ptr<provider::Provider> {
        auto none = std::make_shared<GrokSource>(std::nullopt);
        // Set before the client is built, while nothing else can be reading the source.
        none->missing_ = std::move(missing);
        return std::make_unique<GrokProvider>(GrokProvider(none).with_base_url(server.base_url()));
      },
      "Grok is not connected",
      "Grok sign-in: Grok is not connected",
      [](std::optional<L> level) {
        GrokProvider p(std::make_shared<GrokSource>(grok_tokens(0)));
        p.thinking = level;
        return p.body(request_with(std::nullopt, false));
      },
      {{std::nullopt, std::nullopt}, {L::Off, std::nullopt}, {L::Minimal, "low"},  {L::Low, "low"},
       {L::Medium, "medium"},        {L::High, "high"},      {L::XHigh, "xhigh"}, {L::Max, "xhigh"}},
      [](const std::string& effort) { return Json{{"effort", effort}}; }});
  // Minimal becomes "low" here as well, but Max keeps an effort of its own, "max", above "xhigh".
  cases.push_back(SignInClientCase{
      "ChatGpt",
      [](TestHttpServer& server, std::string missing) -> std::unique_ptr<provider::Provider> {
        auto none = std::make_shared<ChatGptSource>(std::nullopt);
        none->missing_ = std::move(missing);
        auto p = std::make_unique<ChatGptProvider>(none);
        // This client has no base address to set, so the full endpoint path is given.
        p->backend_url = server.url("/backend-api/codex/responses");
        return p;
      },
      "ChatGPT is not connected",
      "ChatGPT sign-in: ChatGPT is not connected",
      [](std::optional<L> level) {
        ChatGptProvider p(std::make_shared<ChatGptSource>(chatgpt_tokens(0)));
        p.thinking = level;
        return p.body(request_with(std::nullopt, false));
      },
      {{std::nullopt, std::nullopt}, {L::Off, std::nullopt}, {L::Minimal, "low"}, {L::Medium, "medium"},
       {L::XHigh, "xhigh"},          {L::Max, "max"}},
      [](const std::string& effort) { return Json{{"effort", effort}, {"summary", "auto"}}; }});
  return cases;
}

// Carries no state of its own; each TEST_P below runs once for each entry of sign_in_client_cases.
class SignInClient : public ::testing::TestWithParam<SignInClientCase> {};

TEST_P(SignInClient, ThinkingLevelsBecomeTheReasoningEffort) {
  const SignInClientCase& c = GetParam();
  for (const auto& [level, want] : c.levels) {
    // The level is set on a newly built client, so no level can leak into the next check.
    const Json body = c.body_at(level);
    if (want)
      EXPECT_EQ(body["reasoning"], c.reasoning(*want));
    else
      EXPECT_FALSE(body.contains("reasoning"));
  }
}

TEST_P(SignInClient, NotConnectedIsTheOnlyEventAndNothingIsSent) {
  const SignInClientCase& c = GetParam();
  // No route is registered because none should be needed: asking the source for tokens fails
  // before the reply request is made.
  TestHttpServer server;
  auto p = c.not_connected(server, c.missing);
  // The error stands alone, without a Start, just like a failed renewal.
  EXPECT_EQ(tavrin_test::collect_reply(*p, request_with(std::nullopt, false)),
            (std::vector<AssistantEvent>{AssistantEvent::error(c.failure)}));
  EXPECT_EQ(server.request_count(), 0u);
}

// The case name becomes the suffix of the test name. GoogleTest accepts only letters, digits and
// underscores there and requires unique names, so a new case must not use spaces or repeat a name.
INSTANTIATE_TEST_SUITE_P(Clients, SignInClient, ::testing::ValuesIn(sign_in_client_cases()),
                         [](const ::testing::TestParamInfo<SignInClientCase>& info) { return info.param.name; });

}  // namespace
