// Provider construction helpers: environment URLs, default roots, review
// models, image support, thinking levels and the OpenCode header wrapper.
#include <gtest/gtest.h>

#include "cli/providers/env_url.hpp"
#include "cli/providers/model_choice.hpp"
#include "cli/providers/opencode_headers.hpp"
#include "support/async.hpp"
#include "tests/cli/env_guard.hpp"
#include "platform/version.hpp"

namespace tavrin::providers {
namespace {

using tavrin_agent::provider::AssistantStream;
using tavrin_agent::provider::ModelRequest;

// Checks the small helpers that providers are built from: reading root addresses from the
// environment, choosing models and thinking levels, and wrapping a provider to add request
// headers. Most tests walk a table of inputs and expected results. Those that depend on variables
// set or clear them through a guard first, since the helpers read the environment when called. The
// header test puts a recording provider behind the wrapper and inspects the request that reaches
// it.
TEST(EnvUrl, Rules) {
  tavrin_test::EnvGuard env;
  const char* name = "TAVRIN_TEST_SOME_URL";
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> result;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", std::nullopt},
      {"  \t ", std::nullopt},
      {"https://x.example///", "https://x.example"},
      {"https://x.example/ ", "https://x.example/ "},
      {" https://x.example/", " https://x.example"},
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) {
    // Unset and empty are different states of a variable, so the table keeps them apart with an
    // optional.
    if (c.value) {
      env.set(name, *c.value);
    } else {
      env.unset(name);
    }
    EXPECT_EQ(env_url(name), c.result) << c.value.value_or("(unset)");
  }
}

TEST(EnvUrl, DefaultRootsAndOverrides) {
  tavrin_test::EnvGuard env;
  env.unset("TAVRIN_DEEPSEEK_BASE_URL").unset("TAVRIN_ANTHROPIC_BASE_URL");
  EXPECT_EQ(deepseek_base_url(), "https://api.deepseek.com");
  EXPECT_EQ(anthropic_base_url(), "https://api.anthropic.com");
  env.set("TAVRIN_DEEPSEEK_BASE_URL", "http://127.0.0.1:9/ds/").set("TAVRIN_ANTHROPIC_BASE_URL", "http://a/");
  EXPECT_EQ(deepseek_base_url(), "http://127.0.0.1:9/ds");
  EXPECT_EQ(anthropic_base_url(), "http://a");
  EXPECT_EQ(std::string(kDefaultOpenCodeGoRoot), std::string(kDefaultOpenCodeZenRoot) + "/go");
}

TEST(ModelChoice, ReviewModels) {
  using L = ThinkingLevel;
  // An unrecognised kind yields an empty model name and Off. The underscore spelling `opencode_go`
  // is one of those; only the hyphenated form is known.
  const std::tuple<std::string, std::string, L> cases[] = {
      {"grok", "grok-4.7", L::Low},
      {"chatgpt", "gpt-6-luna", L::Low},
      {"deepseek", "deepseek-flash", L::Off},
      {"anthropic", "claude-haiku-4-5", L::Off},
      {"opencode", "deepseek-v4.1-flash", L::Low},
      {"opencode-go", "deepseek-v4.1-flash", L::Low},
      {"opencode_go", "", L::Off},
      {"", "", L::Off},
  };
  for (const auto& [kind, model, level] : cases) {
    const auto [m, l] = review_model(kind);
    EXPECT_EQ(m, model) << kind;
    EXPECT_EQ(l, level) << kind;
  }
}

TEST(ModelChoice, SupportsVision) {
  tavrin_test::EnvGuard env;
  // Set to a model without images so that the row with no model would turn false if this variable
  // were consulted.
  env.set("TAVRIN_DEEPSEEK_MODEL", "deepseek-v4-pro");  // a catalogue model without images
  struct Case {
    std::string kind;
    std::optional<std::string> model;
    bool expected;
  };
  // Grok, ChatGPT and Anthropic accept a model name nobody knows. The DeepSeek and OpenCode rows
  // depend on the name, matched without regard to case, and a blank name counts as none. An
  // unknown kind is false even with a plausible model.
  const Case cases[] = {
      {"grok", "unknown-model", true},
      {"chatgpt", "unknown-model", true},
      {"anthropic", "unknown-model", true},
      {"deepseek", "DeepSeek-VL-2", true},
      {"deepseek", "deepseek-vision-x", true},
      {"deepseek", "deepseek-text", false},
      {"deepseek", "deepseek-v4-pro", false},  // the catalogue wins over the name rule
      {"deepseek", std::nullopt, true},        // the built-in default decides, not the variable
      {"deepseek", "   ", true},
      {"opencode", "my-GLM-thing", true},
      {"opencode-go", "mistral-large", false},
      {"other", "gpt-6-sol", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(supports_vision(c.kind, c.model), c.expected) << c.kind << " " << c.model.value_or("(none)");
  }
}

TEST(ModelChoice, ThinkingLevelOfABot) {
  model::Bot bot;
  EXPECT_FALSE(thinking_level(bot));
  // Padding and case are ignored, whereas an unknown word gives no level rather than a default.
  bot.thinking = "  HIGH ";
  EXPECT_EQ(thinking_level(bot), ThinkingLevel::High);
  bot.thinking = "extreme";
  EXPECT_FALSE(thinking_level(bot));
}

// Stands behind the wrapper and keeps the last request it was handed. `seen` stays empty until the
// stream coroutine has run, so tests must drive the task before dereferencing it.
struct Recording : tavrin_agent::provider::Provider {
  std::optional<ModelRequest> seen;
  std::string provider_id() const override { return "opencode-go"; }
  std::string model_id() const override { return "m"; }
  bool supports_images() const override { return false; }
  tavrin_platform::Task<AssistantStream> stream(ModelRequest request, tavrin_platform::CancellationToken) override {
    seen = std::move(request);
    co_return AssistantStream{};
  }
};

TEST(OpenCodeHeaders, AddsUserAgentAndSession) {
  auto inner = std::make_shared<Recording>();
  OpenCodeHeaders wrapper(inner);
  EXPECT_EQ(wrapper.provider_id(), "opencode-go");
  EXPECT_EQ(wrapper.model_id(), "m");
  EXPECT_FALSE(wrapper.supports_images());

  // Has no session id: the existing User-Agent is replaced, the unrelated header survives, and no
  // session header appears.
  ModelRequest plain;
  plain.options.headers["User-Agent"] = "old";
  plain.options.headers["X-Other"] = "kept";
  tavrin_test::run(wrapper.stream(plain, {}));
  EXPECT_EQ(inner->seen->options.headers,
            (std::map<std::string, std::string>{{"User-Agent", "tavrin/" TAVRIN_VERSION}, {"X-Other", "kept"}}));

  // With a session id, the wrapper copies it into a header and also leaves it in the options, as
  // the last check confirms.
  ModelRequest with_session;
  with_session.options.session_id = "sess-1";
  tavrin_test::run(wrapper.stream(with_session, {}));
  EXPECT_EQ(inner->seen->options.headers,
            (std::map<std::string, std::string>{{"User-Agent", "tavrin/" TAVRIN_VERSION}, {"x-opencode-session", "sess-1"}}));
  EXPECT_EQ(inner->seen->options.session_id, "sess-1");
}

}  // namespace
}  // namespace tavrin::providers
