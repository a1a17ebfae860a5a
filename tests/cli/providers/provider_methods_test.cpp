// The provider methods against a loopback probe server.
#include <gtest/gtest.h>

#include "cli/api/dispatch.hpp"
#include "cli/app/app.hpp"
#include "support/async.hpp"
#include "support/spawned.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "tests/cli/app/app_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace {

using tavrin_platform::Json;
using tavrin_test::ScriptedResponse;

// Sends provider requests through the API dispatcher to an application loaded from a temporary
// directory, with a scripted loopback server standing in for the remote services. A connect call
// makes the application probe that server. The tests then compare the reply, the request the
// server recorded and the credentials read back through a second method. The server's request list
// and the stored credentials last for a whole test, so loops compare counts and disconnect between
// cases.
class ProviderMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A root or relay address inherited from the developer's shell would steer the application
    // away from the values these tests expect, so the variables are cleared before the test body
    // runs.
    env.unset("TAVRIN_RELAY_URL").unset("TAVRIN_DEFAULT_RELAY_URL").unset("TAVRIN_DEV");
    for (const char* v : {"TAVRIN_DEEPSEEK_BASE_URL", "TAVRIN_ANTHROPIC_BASE_URL", "TAVRIN_OPENCODE_BASE_URL",
                          "TAVRIN_OPENCODE_GO_BASE_URL", "TAVRIN_GROK_ISSUER"})
      env.unset(v);
  }
  // Folds both outcomes into one Json value: a failure becomes an object holding only `error`, a
  // success is the method's own reply. Tests can therefore compare refusals with plain equality.
  // Leaving out `params` sends null.
  Json call(const std::string& method, Json params = nullptr) {
    auto outcome = tavrin_test::run_boxed(tavrin::api::dispatch(app, method, std::move(params)));
    if (!outcome.ok()) return Json{{"error", outcome.message()}};
    return *outcome;
  }
  // Reads back through the public method rather than the credentials file; a kind with nothing
  // stored answers with both fields null.
  Json stored(const std::string& kind) { return call("providers.api_key", Json{{"kind", kind}}); }

  tavrin_test::EnvGuard env;
  tavrin_test::TempDir dir;
  tavrin_test::TestHttpServer server;
  // Declared after `dir` because its initializer uses the path. Members are built before SetUp
  // runs, so the application is already loaded when the variables are cleared.
  std::shared_ptr<tavrin::app::App> app = tavrin_test::load_app(dir.path());
};

TEST_F(ProviderMethodsTest, ProbesAndTheirVerdicts) {
  struct Case {
    std::string method;
    std::string kind;
    std::string base;  // appended to the server's URL
    std::string probe_path;
    int status;
    std::string error;  // empty: connected
  };
  // The rows pin how the probe path is derived. DeepSeek loses a trailing `/anthropic`, so
  // `/ds/anthropic` is probed at `/ds/models`. OpenCode gains `/v1` only when the root lacks it,
  // so `/zen/v1/` and `/zen` both give `/zen/v1/models`. The verdict follows the status: 200 and
  // 202 connect, 401 and 403 reject the key, and 500 is reported with its status text.
  const Case cases[] = {
      {"providers.connect_deepseek", "deepseek", "/ds/", "/ds/models", 200, ""},
      {"providers.connect_deepseek", "deepseek", "/ds/anthropic", "/ds/models", 401, "DeepSeek rejected that key"},
      {"providers.connect_anthropic", "anthropic", "", "/v1/models", 403, "Anthropic rejected that key"},
      {"providers.connect_anthropic", "anthropic", "", "/v1/models", 500,
       "Anthropic answered 500 Internal Server Error"},
      {"providers.connect_anthropic", "anthropic", "/a", "/a/v1/models", 202, ""},
      {"providers.connect_opencode", "opencode", "/zen/v1/", "/zen/v1/models", 403, "OpenCode Zen rejected that key"},
      {"providers.connect_opencode", "opencode", "/zen", "/zen/v1/models", 200, ""},
      {"providers.connect_opencode_go", "opencode-go", "/go", "/go/v1/models", 401, "OpenCode Go rejected that key"},
      {"providers.connect_opencode_go", "opencode-go", "/go/", "/go/v1/models", 200, ""},
  };
  for (const auto& c : cases) {
    // Several rows script the same path again with another status, and the newest script must win.
    // The body is junk because only the status matters.
    server.on(c.probe_path, ScriptedResponse::text(c.status, "not read"));
    const std::size_t before = server.request_count();
    const Json reply = call(c.method, Json{{"api_key", "  sk-test  "}, {"base_url", server.base_url() + c.base}});
    // Stops here unless exactly one probe arrived; otherwise `back()` below could describe the
    // previous case's request, or read an empty list.
    ASSERT_EQ(server.request_count(), before + 1) << c.method << c.base;
    const auto probe = server.requests().back();
    EXPECT_EQ(probe.method, "GET");
    EXPECT_EQ(probe.target, c.probe_path) << c.method;
    // Anthropic takes the key in its own header plus a version header, and must not also receive a
    // bearer header. The other kinds use bearer authorization. Both branches expect the padding
    // around `  sk-test  ` to be gone.
    if (c.kind == "anthropic") {
      EXPECT_EQ(probe.header("x-api-key"), "sk-test");
      EXPECT_EQ(probe.header("anthropic-version"), "2023-06-01");
      EXPECT_FALSE(probe.header("authorization").has_value());
    } else {
      EXPECT_EQ(probe.header("authorization"), "Bearer sk-test");
    }
    if (c.error.empty()) {
      ASSERT_TRUE(reply["providers"].is_array()) << reply.dump();
      // The stored base is the address as given minus trailing slashes, not the probed root:
      // `/zen` stays `/zen` although `/zen/v1/models` was requested.
      std::string base = server.base_url() + c.base;
      while (base.back() == '/') base.pop_back();
      EXPECT_EQ(stored(c.kind), (Json{{"api_key", "sk-test"}, {"base_url", base}})) << c.method;
      bool connected = false;
      for (const auto& p : reply["providers"])
        if (p["kind"] == c.kind) connected = p["is_connected"].get<bool>();
      EXPECT_TRUE(connected) << c.method;
      // Clears the entry so that the next row of the same kind starts empty, and so that the check
      // below holds for successful rows too.
      ASSERT_EQ(call("providers.disconnect", Json{{"kind", c.kind}})["providers"].is_array(), true);
    } else {
      EXPECT_EQ(reply, (Json{{"error", c.error}})) << c.method;
    }
    // For a refused key this shows that a failed probe leaves nothing behind; for an accepted one,
    // that the disconnect removed both the key and the base.
    EXPECT_EQ(stored(c.kind), (Json{{"api_key", nullptr}, {"base_url", nullptr}})) << c.method;
  }
}

TEST_F(ProviderMethodsTest, RefusedBeforeAnyRequest) {
  struct Case {
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {Json{{"api_key", "   "}, {"base_url", "ftp://x"}}, "Paste a DeepSeek API key"},
      {Json{{"api_key", ""}}, "missing api_key"},
      {Json::object(), "missing api_key"},
      {Json{{"api_key", "k"}, {"base_url", "ftp://" + std::string("127.0.0.1")}},
       "The base URL must start with http:// or https://"},
      {Json{{"api_key", "k"}, {"base_url", "HTTP://127.0.0.1"}}, "The base URL must start with http:// or https://"},
  };
  for (const auto& c : cases) EXPECT_EQ(call("providers.connect_deepseek", c.params), (Json{{"error", c.error}}));
  EXPECT_EQ(call("providers.connect_anthropic", Json{{"api_key", "\t"}})["error"], "Paste an Anthropic API key");
  EXPECT_EQ(call("providers.connect_opencode", Json{{"api_key", " "}})["error"], "Paste an OpenCode Zen API key");
  EXPECT_EQ(call("providers.connect_opencode_go", Json{{"api_key", " "}})["error"], "Paste an OpenCode Go API key");
  // Validation has to finish before the network is touched, so the refusals above leave the
  // server's count at zero.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ProviderMethodsTest, RootsFromTheEnvironmentAreProbedButNotStored) {
  // Two trailing slashes and an existing `/v1` together: `/zen/v1//` must still be probed at
  // `/zen/v1/models`, without a doubled segment.
  env.set("TAVRIN_OPENCODE_BASE_URL", server.base_url() + "/zen/v1//");
  env.set("TAVRIN_DEEPSEEK_BASE_URL", server.base_url() + "/env-ds/anthropic");
  server.on("/zen/v1/models", ScriptedResponse::text(200, ""));
  server.on("/env-ds/models", ScriptedResponse::text(200, ""));
  // A blank `base_url` behaves like an absent one, so the root comes from the environment.
  ASSERT_TRUE(call("providers.connect_opencode", Json{{"api_key", "k"}, {"base_url", "   "}})["providers"].is_array());
  EXPECT_EQ(server.requests().back().target, "/zen/v1/models");
  // The stored base stays null, so the environment's root is not frozen into the credentials.
  EXPECT_EQ(stored("opencode"), (Json{{"api_key", "k"}, {"base_url", nullptr}}));
  ASSERT_TRUE(call("providers.connect_deepseek", Json{{"api_key", "d"}})["providers"].is_array());
  EXPECT_EQ(server.requests().back().target, "/env-ds/models");
  // Disconnecting one OpenCode kind leaves the other alone.
  EXPECT_EQ(call("providers.disconnect", Json{{"kind", "opencode_go"}})["error"], "Unknown provider opencode_go");
  // This kind was never connected here, yet disconnecting it succeeds.
  ASSERT_TRUE(call("providers.disconnect", Json{{"kind", "opencode-go"}})["providers"].is_array());
  EXPECT_EQ(stored("opencode")["api_key"], "k");
}

TEST_F(ProviderMethodsTest, UnreachableProvider) {
  std::string url;
  {
    // The inner scope destroys this server before the call, leaving an address that was valid a
    // moment ago but has no listener behind it.
    tavrin_test::TestHttpServer gone;
    url = gone.base_url();
  }
  const Json reply = call("providers.connect_anthropic", Json{{"api_key", "k"}, {"base_url", url}});
  // Only the prefix is compared, because the rest is the transport's own error text and can differ
  // between systems.
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("Anthropic unreachable: ")) << reply.dump();
}

TEST_F(ProviderMethodsTest, ApiKeyAndDisconnect) {
  EXPECT_EQ(call("providers.api_key", Json{{"kind", "grok"}})["error"], "Not an API-key provider");
  EXPECT_EQ(call("providers.api_key")["error"], "missing kind");
  EXPECT_EQ(call("providers.disconnect", Json::object())["error"], "missing kind");
  // Subscribed before the disconnect, so that its event lands in this receiver.
  auto rx = app->subscribe();
  // No Grok entry: no revocation, but the removal is stamped and announced.
  ASSERT_TRUE(call("providers.disconnect", Json{{"kind", "grok"}})["providers"].is_array());
  bool announced = false;
  // Looks for the event anywhere among those drained, so other events and their order do not
  // matter.
  for (const auto& n : tavrin_test::names(tavrin_test::drain(rx))) announced = announced || n == "roster.changed";
  EXPECT_TRUE(announced);
  bool stamped = false;
  app->read_credentials([&](const tavrin::credentials::Credentials& c) { stamped = c.changed_at.count("grok") > 0; });
  EXPECT_TRUE(stamped);
}

TEST_F(ProviderMethodsTest, GrokDisconnectRevokesTheRefreshToken) {
  env.set("TAVRIN_GROK_ISSUER", server.base_url() + "/issuer/");
  server.on("/issuer/oauth2/revoke", ScriptedResponse::text(200, ""));
  // Seeds the entry directly instead of signing in. The space in the refresh token is there to
  // exercise the form encoding.
  ASSERT_TRUE(app->update_credentials("grok", [](tavrin::credentials::Credentials& c) {
                   tavrin::credentials::GrokTokens t;
                   t.access_token = "at";
                   t.refresh_token = "rt secret";
                   c.grok = t;
                 }).ok());
  ASSERT_TRUE(call("providers.disconnect", Json{{"kind", "grok"}})["providers"].is_array());
  // The disconnect's reply is not taken as proof that the revocation has arrived, so the test
  // waits for the request before reading it.
  ASSERT_TRUE(server.wait_for_requests(1));
  const auto revoke = server.requests().front();
  EXPECT_EQ(revoke.method, "POST");
  EXPECT_EQ(revoke.path, "/issuer/oauth2/revoke");
  // The refresh token is the one revoked, not the access token, and its space is sent as `%20`
  // rather than `+`.
  EXPECT_EQ(revoke.body, "token=rt%20secret&client_id=b1a00492-073a-4a3f-a7a9-3c5e3a1f8c2d");
  EXPECT_EQ(revoke.header("content-type"), "application/x-www-form-urlencoded");
  // Starts as true so that a callback that never ran would fail the test.
  bool connected = true;
  app->read_credentials([&](const tavrin::credentials::Credentials& c) { connected = c.grok.has_value(); });
  EXPECT_FALSE(connected);
}

}  // namespace
