// Building a client for a provider kind: which client speaks for which kind
// and model, where its API root comes from, the refusals, and the Grok
// client's tokens flowing through the credential record.
#include <gtest/gtest.h>

#include "agent/providers/anthropic.hpp"
#include "agent/providers/chatgpt.hpp"
#include "agent/providers/grok.hpp"
#include "agent/providers/openai_compat.hpp"
#include "agent/providers/openai_responses.hpp"
#include "cli/config/config.hpp"
#include "cli/providers/model_choice.hpp"
#include "cli/providers/opencode_headers.hpp"
#include "cli/providers/provider_for.hpp"
#include "support/fake_credential_host.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "tests/agent/providers/stream_fixtures.hpp"
#include "tests/cli/env_guard.hpp"

namespace tavrin::providers {
namespace {

using tavrin_agent::providers::anthropic::AnthropicProvider;
using tavrin_agent::providers::chatgpt::ChatGptProvider;
using tavrin_agent::providers::grok::GrokProvider;
using tavrin_agent::providers::openai_compat::OpenAiCompatProvider;
using tavrin_agent::providers::openai_responses::OpenAiResponsesProvider;
using tavrin_platform::Json;
using tavrin_test::FakeCredentialHost;
using ThinkingLevel = tavrin_agent::types::ThinkingLevel;

// The variables of both lists are unset before each test, because a value left in the developer's
// shell would change the model or the address that is expected. A new provider variable belongs in
// one of these lists.
const char* const kModelVariables[] = {"TAVRIN_GROK_MODEL",      "TAVRIN_CHATGPT_MODEL",  "TAVRIN_DEEPSEEK_MODEL",
                                       "TAVRIN_ANTHROPIC_MODEL", "TAVRIN_OPENCODE_MODEL", "TAVRIN_OPENCODE_GO_MODEL"};
const char* const kUrlVariables[] = {"TAVRIN_GROK_BASE_URL",     "TAVRIN_GROK_ISSUER",
                                     "TAVRIN_OPENCODE_BASE_URL", "TAVRIN_OPENCODE_GO_BASE_URL",
                                     "TAVRIN_DEEPSEEK_BASE_URL", "TAVRIN_ANTHROPIC_BASE_URL"};

// Without an argument the credential has no root of its own, which leaves the choice to the
// variable or the default.
credentials::ApiKeyCredential key(std::optional<std::string> base_url = std::nullopt) {
  return credentials::ApiKeyCredential{"sk-test", std::move(base_url), 1};
}

credentials::GrokTokens grok_tokens(std::uint64_t expires_at) {
  return credentials::GrokTokens{"a0", "r0", std::nullopt, "acct0", std::nullopt, expires_at};
}

// Every kind connected, no provider variable set.
struct ProviderFor : ::testing::Test {
  tavrin_test::TempDir dir;
  // The clients built from this host are tested against later changes to it, so tests alter the
  // record through set or update_credentials and do not build a new host.
  std::shared_ptr<FakeCredentialHost> host = std::make_shared<FakeCredentialHost>(dir.path());
  tavrin_test::EnvGuard env;

  ProviderFor() {
    for (const char* v : kModelVariables) env.unset(v);
    for (const char* v : kUrlVariables) env.unset(v);
    credentials::Credentials c;
    c.deepseek = key();
    c.anthropic = key();
    c.opencode = key();
    c.opencode_go = key();
    c.grok = grok_tokens(1);  // long expired: still connected
    c.chatgpt = credentials::ChatGptTokens{"a", "r", std::nullopt, "acct", std::nullopt, 1};
    host->set(c);
  }

  // Reports a refusal as a test failure and returns null, since ASSERT cannot be used in a
  // function that returns a value. Many callers use the result at once, so this is only for kinds
  // that must succeed; refusals are tested with provider_for itself.
  ProviderHandle build(std::string_view kind, std::optional<std::string_view> model = std::nullopt,
                       std::optional<ThinkingLevel> thinking = std::nullopt) {
    auto r = provider_for(host, kind, model, thinking);
    EXPECT_TRUE(r.ok()) << kind << ": " << r.message();
    return r.ok() ? *r : nullptr;
  }

  // The client an OpenCode kind wraps.
  ProviderHandle inner(std::string_view kind, std::string_view model) {
    // p goes away on return, and the wrapper with it unless someone else holds it. The inner
    // client lives on through the handle that is returned, so callers must keep that handle while
    // they use a raw pointer from it.
    auto p = build(kind, model);
    auto* wrapper = dynamic_cast<OpenCodeHeaders*>(p.get());
    EXPECT_NE(wrapper, nullptr) << kind << " " << model;
    return wrapper ? wrapper->inner : nullptr;
  }
};

TEST_F(ProviderFor, UnknownAndDisconnectedKinds) {
  // Kinds are matched exactly: a capital letter or an underscore for the hyphen makes an unknown
  // provider, and the message repeats the caller's spelling.
  EXPECT_EQ(provider_for(host, "Grok", std::nullopt, std::nullopt).message(), "Unknown provider Grok");
  EXPECT_EQ(provider_for(host, "opencode_go", std::nullopt, std::nullopt).message(), "Unknown provider opencode_go");
  // An empty record disconnects all six kinds at once. Each is then asked for with a model given,
  // which shows that naming a model does not get past the missing credential.
  host->set(credentials::Credentials{});
  const std::pair<const char*, const char*> cases[] = {
      {"grok", "Grok is not connected"},           {"chatgpt", "ChatGPT is not connected"},
      {"deepseek", "DeepSeek is not connected"},   {"anthropic", "Anthropic is not connected"},
      {"opencode", "OpenCode Zen is not connected"}, {"opencode-go", "OpenCode Go is not connected"},
  };
  for (const auto& [kind, message] : cases) {
    EXPECT_EQ(provider_for(host, kind, "any-model", std::nullopt).message(), message) << kind;
  }
}

TEST_F(ProviderFor, ModelsFromTheCallerTheEnvironmentAndTheDefaults) {
  // No caller's model and no variable here, so these are the built-in defaults. They have to be
  // updated together with the defaults in the code.
  EXPECT_EQ(build("grok")->model_id(), "grok-4.7");
  EXPECT_EQ(build("chatgpt")->model_id(), "gpt-6-sol");
  EXPECT_EQ(build("deepseek")->model_id(), "deepseek-flash");
  EXPECT_EQ(build("anthropic")->model_id(), "claude-opus-5");
  EXPECT_EQ(build("opencode")->model_id(), "deepseek-v4.1-flash");
  EXPECT_EQ(build("opencode-go")->model_id(), "glm-5.3-flash");

  // A model from the caller is trimmed and wins over the variable, which is taken as it stands,
  // spaces included.
  EXPECT_EQ(build("anthropic", "  claude-x \t")->model_id(), "claude-x");
  env.set("TAVRIN_ANTHROPIC_MODEL", " from-env ");
  EXPECT_EQ(build("anthropic", "   ")->model_id(), " from-env ");  // a blank model is none; the variable is untrimmed
  EXPECT_EQ(build("anthropic", "mine")->model_id(), "mine");
  env.set("TAVRIN_OPENCODE_GO_MODEL", "");
  EXPECT_EQ(build("opencode-go")->model_id(), "");  // set but empty is not unset
  env.set("TAVRIN_GROK_MODEL", "\xff\xfe");
  EXPECT_EQ(build("grok")->model_id(), "grok-4.7");  // not UTF-8 counts as unset
}

TEST_F(ProviderFor, ThinkingLevelIsSetOnEveryClient) {
  for (std::string_view kind : {"grok", "chatgpt", "deepseek", "anthropic"}) {
    auto p = build(kind, std::nullopt, ThinkingLevel::High);
    // Four kinds but three casts, because DeepSeek is served by the Anthropic client as well. If
    // none of the casts fits, level stays empty and the comparison fails.
    std::optional<ThinkingLevel> level;
    if (auto* g = dynamic_cast<GrokProvider*>(p.get())) level = g->thinking;
    if (auto* c = dynamic_cast<ChatGptProvider*>(p.get())) level = c->thinking;
    if (auto* a = dynamic_cast<AnthropicProvider*>(p.get())) level = a->thinking;
    EXPECT_EQ(level, ThinkingLevel::High) << kind;
  }
  // An OpenCode kind hides its client in a wrapper, so the level has to be read from the inner
  // client, where the request is made.
  auto p = provider_for(host, "opencode", "claude-sonnet", ThinkingLevel::Low);
  ASSERT_TRUE(p.ok());
  // The cast to a reference throws when the client is not the wrapper, while the outer cast to a
  // pointer gives null, which the next line catches.
  auto* a = dynamic_cast<AnthropicProvider*>(dynamic_cast<OpenCodeHeaders&>(**p).inner.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->thinking, ThinkingLevel::Low);
}

TEST_F(ProviderFor, DeepSeekAndAnthropicRoots) {
  struct Case {
    const char* kind;
    std::optional<std::string> stored;
    std::optional<std::string> variable;
    std::string base;
  };
  // The stored root wins over the variable, and the variable over the default. Slashes at the end
  // are removed first. DeepSeek then gets "/anthropic" unless the path already ends in exactly
  // that: "/anthropic/" is left with one, "/anthropicx" gets another part, and "///" shrinks to
  // nothing and becomes "/anthropic".
  const Case cases[] = {
      {"deepseek", std::nullopt, std::nullopt, "https://api.deepseek.com/anthropic"},
      {"deepseek", "http://ds.example/anthropic/", std::nullopt, "http://ds.example/anthropic"},
      {"deepseek", "http://ds.example/anthropicx", std::nullopt, "http://ds.example/anthropicx/anthropic"},
      {"deepseek", "///", std::nullopt, "/anthropic"},
      {"deepseek", std::nullopt, "http://env.example//", "http://env.example/anthropic"},
      {"deepseek", "http://stored.example", "http://env.example", "http://stored.example/anthropic"},
      {"anthropic", std::nullopt, std::nullopt, "https://api.anthropic.com"},
      {"anthropic", std::nullopt, "http://env.example/", "http://env.example"},
      {"anthropic", "http://stored.example/", "http://env.example", "http://stored.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.stored.value_or("-") + " " + c.variable.value_or("-"));
    const std::string var = std::string(c.kind) == "deepseek" ? "TAVRIN_DEEPSEEK_BASE_URL" : "TAVRIN_ANTHROPIC_BASE_URL";
    // The environment outlasts a pass of the loop, so a case without a variable has to unset what
    // the case before it may have set.
    if (c.variable) {
      env.set(var, *c.variable);
    } else {
      env.unset(var);
    }
    // Only the credential under test is replaced, and also when the case stores no root:
    // key(nullopt) clears the root left by the case before.
    auto creds = host->snapshot();
    (std::string(c.kind) == "deepseek" ? creds.deepseek : creds.anthropic) = key(c.stored);
    host->set(creds);
    auto p = build(c.kind);
    auto* a = dynamic_cast<AnthropicProvider*>(p.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->base_url, c.base);
    EXPECT_EQ(a->api_key, "sk-test");
    // DeepSeek speaks through the Anthropic client but keeps its own provider id.
    EXPECT_EQ(a->provider_id(), c.kind);
  }
}

TEST_F(ProviderFor, OpenCodeRouting) {
  enum Client { Responses, Anthropic, Chat, Refused };
  struct Case {
    const char* kind;
    const char* model;
    Client client;
  };
  // The route depends on the start of the model name, in any letter case, and on the kind. Gemini
  // is refused on opencode but goes to chat on opencode-go, and minimax is Anthropic only on
  // opencode-go. A bare "grok" goes to chat where "GROK-5" goes to Responses, and an empty name
  // falls through to chat.
  const Case cases[] = {
      {"opencode", "Gemini-3-Pro", Refused},      {"opencode-go", "gemini-3-pro", Chat},
      {"opencode", "jev-1", Refused},             {"opencode-go", "JEV-2", Refused},
      {"opencode", "gpt-6", Responses},           {"opencode-go", "GROK-5", Responses},
      {"opencode", "muse-spark-1", Responses},    {"opencode", "grok", Chat},
      {"opencode", "qwen3-coder", Anthropic},     {"opencode-go", "qwen-max", Anthropic},
      {"opencode-go", "minimax-m3", Anthropic},   {"opencode", "minimax-m3", Chat},
      {"opencode", "Claude-Sonnet-5", Anthropic}, {"opencode-go", "kimi-k3", Chat},
      {"opencode", "", Chat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.model);
    // Called directly with a root and a key, so neither the stored credentials nor the environment
    // play a part here.
    auto r = opencode_provider(c.kind, "https://oc.example/zen/v1/", "sk", c.model, std::nullopt);
    // A refusal has no client to look into, so the case ends here. The message keeps the model's
    // spelling although the route ignores case.
    if (c.client == Refused) {
      EXPECT_EQ(r.message(), std::string(c.model) + " uses an OpenCode endpoint Tavrin does not support");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.message();
    auto* wrapper = dynamic_cast<OpenCodeHeaders*>(r->get());
    ASSERT_NE(wrapper, nullptr);
    // To the outside the wrapper stands for the OpenCode kind and the model as the caller wrote
    // it, whichever client is inside.
    EXPECT_EQ(wrapper->provider_id(), c.kind);
    EXPECT_EQ(wrapper->model_id(), c.model);
    auto* inner = wrapper->inner.get();
    if (c.client == Responses) {
      auto* p = dynamic_cast<OpenAiResponsesProvider*>(inner);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->base_url, "https://oc.example/zen/v1");
    } else if (c.client == Anthropic) {
      auto* p = dynamic_cast<AnthropicProvider*>(inner);
      ASSERT_NE(p, nullptr);
      // The same root is handed over differently: the Anthropic client gets it without "/v1", the
      // other two with it. Both forms have lost the slash at the end.
      EXPECT_EQ(p->base_url, "https://oc.example/zen");
      // 32000 is the limit sent when a request sets none, and the flag below keeps a field out of
      // the tool entries; OpenCodeAnthropicRequestBody shows both in the body.
      EXPECT_EQ(p->default_max_tokens, 32000u);
      EXPECT_FALSE(p->eager_input_streaming);
      EXPECT_EQ(p->supports_images(), supports_vision(c.kind, c.model));
    } else {
      auto* p = dynamic_cast<OpenAiCompatProvider*>(inner);
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->base_url, "https://oc.example/zen/v1");
      EXPECT_EQ(p->supports_images(), supports_vision(c.kind, c.model));
    }
  }
}

TEST_F(ProviderFor, OpenCodeRoots) {
  // Slashes at the end come off, then one "/v1" if there is one, and then "/v1" is added. So
  // "/zen/v1///" becomes "/zen/v1", then "/zen", then "/zen/v1" again, and a root with or without
  // the version ends up the same.
  const std::pair<const char*, const char*> cases[] = {
      {"https://oc.example/zen", "https://oc.example/zen/v1"},
      {"https://oc.example/zen/v1///", "https://oc.example/zen/v1"},
      {"https://oc.example/zen//v1", "https://oc.example/zen//v1"},  // the slash before "v1" stays
      {"https://oc.example/v1/v1", "https://oc.example/v1/v1"},      // only one "/v1" comes off
  };
  for (const auto& [base, api] : cases) {
    auto r = opencode_provider("opencode", base, "sk", "kimi-k3", std::nullopt);
    ASSERT_TRUE(r.ok());
    auto* p = dynamic_cast<OpenAiCompatProvider*>(dynamic_cast<OpenCodeHeaders&>(**r).inner.get());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->base_url, api) << base;
  }

  // Stored root, then the variable, then the default.
  auto chat_base = [&](std::string_view kind) {
    auto p = inner(kind, "kimi-k3");
    auto* c = dynamic_cast<OpenAiCompatProvider*>(p.get());
    return c ? c->base_url : std::string("(not chat-completions)");
  };
  EXPECT_EQ(chat_base("opencode"), "https://opencode.ai/zen/v1");
  EXPECT_EQ(chat_base("opencode-go"), "https://opencode.ai/zen/go/v1");
  env.set("TAVRIN_OPENCODE_GO_BASE_URL", "http://go.example/");
  EXPECT_EQ(chat_base("opencode-go"), "http://go.example/v1");
  auto creds = host->snapshot();
  // Only opencode-go gets a stored root. Its variable is still set and now loses, and opencode
  // keeps its default, since the two kinds share neither the credential nor the variable.
  creds.opencode_go = key("http://stored.example/v1");
  host->set(creds);
  EXPECT_EQ(chat_base("opencode-go"), "http://stored.example/v1");
  EXPECT_EQ(chat_base("opencode"), "https://opencode.ai/zen/v1");
}

TEST_F(ProviderFor, OpenCodeAnthropicRequestBody) {
  auto p = inner("opencode", "claude-sonnet-5");
  auto* a = dynamic_cast<AnthropicProvider*>(p.get());
  ASSERT_NE(a, nullptr);
  // The body is built without sending anything. The one tool is there because the absence of the
  // field can only be checked on a tool entry.
  auto request = tavrin_test::simple_request();
  request.tools = {tavrin_agent::provider::ToolSpec{"read", "Reads", Json{{"type", "object"}}}};
  const Json body = a->body(request);
  EXPECT_EQ(body["max_tokens"], 32000);
  ASSERT_EQ(body["tools"].size(), 1u);
  EXPECT_FALSE(body["tools"][0].contains("eager_input_streaming"));
}

// The Grok client renews its expired tokens at the configured issuer, the
// renewal lands in the credential record (saved, pushed, announced), and
// after a disconnection its next reply fails without a request.
TEST_F(ProviderFor, GrokTokensThroughTheCredentialRecord) {
  tavrin_test::TestHttpServer server;
  // The renewal answer carries no refresh token, which is what the check for "r0" further down
  // relies on.
  server.on("/oauth2/token", tavrin_test::ScriptedResponse::json(200, R"({"access_token":"a1","expires_in":3600})"));
  server.on("/responses",
            tavrin_test::ScriptedResponse::sse({R"(data: {"type":"response.completed","response":{"status":"completed",)"
                                                R"("usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})"
                                                "\n\n"}));
  // The API root is set with a slash at the end and the client is expected to hold it without one.
  // The root and the issuer are the same server, so its request list shows the order of both
  // calls.
  env.set("TAVRIN_GROK_BASE_URL", server.base_url() + "/").set("TAVRIN_GROK_ISSUER", server.base_url());
  auto p = build("grok");
  auto* g = dynamic_cast<GrokProvider*>(p.get());
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->base_url, server.base_url());

  // The stored token expired at 1, so one reply takes two requests: first the renewal, then the
  // call with the new token "a1".
  const auto events = tavrin_test::collect_reply(*p, tavrin_test::simple_request());
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().is<tavrin_agent::provider::event::Done>());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/oauth2/token");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer a1");
  const auto stored = host->snapshot();
  ASSERT_TRUE(stored.grok);
  EXPECT_EQ(stored.grok->access_token, "a1");
  // An issuer that sends no new refresh token leaves the old one valid for the record. Losing it
  // here would make the next renewal impossible.
  EXPECT_EQ(stored.grok->refresh_token, "r0");
  // Loading from the directory shows that the renewal was written to disk and does not live only
  // in the host's memory. The counters then show one push and one event for one renewal.
  EXPECT_EQ(credentials::Credentials::load(dir.path()).grok, stored.grok);
  EXPECT_EQ(host->pushes.load(), 1);
  EXPECT_EQ(host->events.load(), 1);

  // The record is emptied while p is still alive. The client has to notice this at its next reply,
  // although it was built with a working sign-in.
  ASSERT_TRUE(host->update_credentials("grok", [](credentials::Credentials& c) { c.grok.reset(); }).ok());
  EXPECT_EQ(tavrin_test::collect_reply(*p, tavrin_test::simple_request()),
            (std::vector<tavrin_agent::provider::AssistantEvent>{
                tavrin_agent::provider::AssistantEvent::error("Grok sign-in: Grok is not connected")}));
  // Still the two requests from before: neither a renewal nor a call went out with the tokens the
  // client had used earlier.
  EXPECT_EQ(server.request_count(), 2u);
}

}  // namespace
}  // namespace tavrin::providers
