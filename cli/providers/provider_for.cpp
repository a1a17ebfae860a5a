/*
 * Builds the model client for a provider kind. provider_for checks the kind against the table,
 * then the connection, then settles the model, and only after that branches by kind: Grok and
 * ChatGPT get a token source over the app, the other kinds a copied API key. The two OpenCode
 * kinds end in opencode_provider, which chooses among three wire clients by model name and wraps
 * the choice to add the OpenCode headers. provider_for_bot only unpacks a bot's settings into the
 * same call.
 */
#include "cli/providers/provider_for.hpp"

#include "agent/providers/anthropic.hpp"
#include "agent/providers/chatgpt.hpp"
#include "agent/providers/grok.hpp"
#include "agent/providers/openai_compat.hpp"
#include "agent/providers/openai_responses.hpp"
#include "cli/model/provider_kinds.hpp"
#include "cli/providers/env_url.hpp"
#include "cli/providers/model_choice.hpp"
#include "cli/providers/opencode_headers.hpp"
#include "cli/providers/token_sources.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::providers {

using tavrin_agent::providers::anthropic::AnthropicProvider;
using tavrin_agent::providers::chatgpt::ChatGptProvider;
using tavrin_agent::providers::grok::GrokProvider;
using tavrin_agent::providers::openai_compat::OpenAiCompatProvider;
using tavrin_agent::providers::openai_responses::OpenAiResponsesProvider;
using tavrin_agent::types::ThinkingLevel;
using tavrin_platform::Error;
using tavrin_platform::Result;

namespace {

std::string without_slashes(std::string_view url) {
  return std::string(tavrin_platform::text::without_trailing_slashes(url));
}

Result<ProviderHandle> build_grok(std::shared_ptr<app::CredentialHost> app, std::optional<std::string> model,
                                  std::optional<ThinkingLevel> thinking) {
  // Built as a value because with_base_url and with_issuer are called on a moved client and their
  // result is assigned back; it goes to the heap once both settings are in.
  GrokProvider client(std::make_shared<AppGrokTokenSource>(std::move(app)), std::move(model));
  client.thinking = thinking;
  if (auto base = env_url("TAVRIN_GROK_BASE_URL")) client = std::move(client).with_base_url(*base);
  // This is the variable grok_endpoints reads for the sign-in, so one setting moves both.
  if (auto issuer = env_url("TAVRIN_GROK_ISSUER")) client = std::move(client).with_issuer(*issuer);
  return ProviderHandle(std::make_shared<GrokProvider>(std::move(client)));
}

Result<ProviderHandle> build_chatgpt(std::shared_ptr<app::CredentialHost> app, std::optional<std::string> model,
                                     std::optional<ThinkingLevel> thinking) {
  auto client = std::make_shared<ChatGptProvider>(std::make_shared<AppTokenSource>(std::move(app)), std::move(model));
  client->thinking = thinking;
  return ProviderHandle(client);
}

}  // namespace

Result<ProviderHandle> opencode_provider(std::string_view kind, std::string_view base_url, std::string api_key,
                                         std::string model, std::optional<ThinkingLevel> thinking) {
  std::string root = without_slashes(base_url);
  // A root may come with or without "/v1". It is cut here and added back only for the two
  // OpenAI-style clients, so "zen/v1/" gives "zen" for the Anthropic client and "zen/v1" for the
  // others.
  if (root.ends_with("/v1")) root.resize(root.size() - 3);
  const std::string lower = tavrin_platform::text::ascii_lower(model);
  const bool go = model::is_kind(kind, "opencode-go");
  const std::string id(kind);
  ProviderHandle inner;
  // Gemini names are refused for "opencode" but fall through to the last branch for "opencode-go".
  // The error quotes the model as given, not lower-cased.
  if ((!go && lower.starts_with("gemini-")) || lower.starts_with("jev-")) {
    return Error{model + " uses an OpenCode endpoint Tavrin does not support"};
  }
  if (lower.starts_with("gpt-") || lower.starts_with("grok-") || lower.starts_with("muse-spark-")) {
    auto client = std::make_shared<OpenAiResponsesProvider>(id, root + "/v1", std::move(api_key), model);
    client->thinking = thinking;
    inner = client;
  } else if (lower.starts_with("qwen") || (go && lower.starts_with("minimax-")) || lower.starts_with("claude-")) {
    // A "minimax-" name comes here only for "opencode-go"; for "opencode" it takes the branch
    // below.
    auto client = std::make_shared<AnthropicProvider>(id, root, std::move(api_key), model);
    client->thinking = thinking;
    client->supports_images_ = supports_vision(kind, model);
    client->eager_input_streaming = false;
    client->default_max_tokens = 32000;
    inner = client;
  } else {
    auto client = std::make_shared<OpenAiCompatProvider>(id, root + "/v1", std::move(api_key), model);
    client->supports_images_ = supports_vision(kind, model);
    client->thinking = thinking;
    inner = client;
  }
  return ProviderHandle(std::make_shared<OpenCodeHeaders>(std::move(inner)));
}

Result<ProviderHandle> provider_for(std::shared_ptr<app::CredentialHost> app, std::string_view kind,
                                    std::optional<std::string_view> model, std::optional<ThinkingLevel> thinking) {
  std::optional<std::string> requested;
  if (model) {
    const std::string_view trimmed = tavrin_platform::unicode::trim(*model);
    // A blank model counts as absent, so the variable and the default below still get their turn.
    if (!trimmed.empty()) requested = std::string(trimmed);
  }
  const model::ProviderKind* row = model::find_provider_kind(kind);
  if (!row) return Error{"Unknown provider " + std::string(kind)};

  bool connected = false;
  std::optional<credentials::ApiKeyCredential> key;
  // The flag and the key are taken in one callback, so both describe the same reading of the
  // record, and the key is copied out for use afterwards.
  app->read_credentials([&](const credentials::Credentials& c) {
    connected = c.is_connected(kind);
    if (connected) key = c.api_key(kind);
  });
  if (!connected) return Error{std::string(row->display_name) + " is not connected"};

  if (!requested) requested = env_text(row->model_variable);
  // Only the OpenCode kinds need a name by now, since it picks their protocol and is dereferenced
  // at the end. The other kinds pass an empty optional on to their client.
  if (!requested && (model::is_kind(kind, "opencode") || model::is_kind(kind, "opencode-go"))) requested = std::string(row->default_model);

  if (model::is_kind(kind, "grok")) {
    return build_grok(app, requested, thinking);
  }
  if (model::is_kind(kind, "chatgpt")) {
    return build_chatgpt(app, requested, thinking);
  }
  if (model::is_kind(kind, "deepseek")) {
    const std::string root = without_slashes(key->base_url ? *key->base_url : deepseek_base_url());
    // Accepts a root with or without the suffix: "host" and "host/anthropic/" both become
    // "host/anthropic".
    const std::string base = root.ends_with("/anthropic") ? root : root + "/anthropic";
    auto client = AnthropicProvider::deepseek(key->api_key, requested);
    client->with_base_url(base);
    client->thinking = thinking;
    return ProviderHandle(client);
  }
  if (model::is_kind(kind, "anthropic")) {
    const std::string base = key->base_url ? *key->base_url : anthropic_base_url();
    auto client = AnthropicProvider::anthropic(key->api_key, requested);
    client->with_base_url(base);
    client->thinking = thinking;
    return ProviderHandle(client);
  }
  const bool go = model::is_kind(kind, "opencode-go");
  std::string base;
  // The URL saved with the key comes first, then the kind's variable, then the built-in root.
  if (key->base_url) {
    base = *key->base_url;
  } else if (auto env = env_url(go ? "TAVRIN_OPENCODE_GO_BASE_URL" : "TAVRIN_OPENCODE_BASE_URL")) {
    base = *env;
  } else {
    base = std::string(go ? kDefaultOpenCodeGoRoot : kDefaultOpenCodeZenRoot);
  }
  return opencode_provider(kind, base, key->api_key, *requested, thinking);
}

Result<ProviderHandle> provider_for_bot(std::shared_ptr<app::CredentialHost> app, const model::Bot& bot) {
  return provider_for(std::move(app), bot.provider,
                      bot.model ? std::optional<std::string_view>(*bot.model) : std::nullopt, thinking_level(bot));
}

}  // namespace tavrin::providers
