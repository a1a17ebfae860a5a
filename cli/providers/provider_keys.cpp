/*
 * Connects a provider by API key, and disconnects a kind found in the table. Each connect function
 * supplies a probe that picks a URL and a status check for its provider; connect_with_key runs the
 * shared order of key, base URL, probe and store, so a key is saved only after its probe raised no
 * objection. A Check is empty on success and otherwise holds the text of the refusal. disconnect
 * clears the record first and then starts a background revoke for Grok, whose failure is only
 * logged.
 */
#include "cli/providers/provider_keys.hpp"

#include <utility>

#include "cli/config/config.hpp"
#include "cli/model/keys.hpp"
#include "cli/model/provider_kinds.hpp"
#include "cli/providers/provider_auth.hpp"
#include "cli/providers/env_url.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/unicode.hpp"
#include "platform/url_encoding.hpp"
#include "provider-auth/grok_sign_in.hpp"
#include "platform/http_client.hpp"

namespace tavrin::provider_auth {

namespace http = tavrin_platform::http;
namespace log = tavrin_platform::log;
using tavrin_platform::Error;
using tavrin_platform::http::status_line;

namespace {

constexpr const char* kProviderKeysTarget = "tavrin::provider_auth";

// What differs between the key kinds before their probe runs: the table row and the text returned
// for a blank key.
struct KeyKind {
  const model::ProviderKind& provider;
  std::string_view empty_message;
};

// The reference member makes constexpr depend on provider_kind returning a row with static
// storage.
constexpr KeyKind kDeepSeek{model::provider_kind("deepseek"), "Paste a DeepSeek API key"};
constexpr KeyKind kAnthropic{model::provider_kind("anthropic"), "Paste an Anthropic API key"};
constexpr KeyKind kOpenCode{model::provider_kind("opencode"), "Paste an OpenCode Zen API key"};
constexpr KeyKind kOpenCodeGo{model::provider_kind("opencode-go"), "Paste an OpenCode Go API key"};

std::string trimmed(std::string_view text) { return std::string(tavrin_platform::unicode::trim(text)); }

http::Request get(std::string url) {
  http::Request request;
  request.method = "GET";
  request.url = std::move(url);
  return request;
}

http::Request bearer(std::string url, const std::string& key) {
  auto request = get(std::move(url));
  request.header("Authorization", "Bearer " + key);
  return request;
}

// The model list is probed on the plain root, while the DeepSeek chat client works under
// "/anthropic". Repeated suffixes all go: "host/anthropic/anthropic" becomes "host".
std::string strip_anthropic_suffix(std::string base) {
  constexpr std::string_view suffix = "/anthropic";
  while (base.size() >= suffix.size() && base.compare(base.size() - suffix.size(), suffix.size(), suffix) == 0)
    base.resize(base.size() - suffix.size());
  return base;
}

// The status of the probe's answer, or the "unreachable" message.
Task<std::pair<int, Check>> probe(app::CredentialHost& host, const std::string& label, http::Request request) {
  std::string failure;
  try {
    auto client = host.http_client();
    auto response = co_await client->send(std::move(request));
    co_return std::pair<int, Check>{response.status(), std::nullopt};
  } catch (const http::HttpError& e) {
    failure = e.what();
  }
  // Status 0 is only a filler here; callers must test the message before they look at the status.
  co_return std::pair<int, Check>{0, label + " unreachable: " + failure};
}

// The steps every key connection shares: the key, the base URL, the probe
// chosen for the root, then the store.
template <class MakeProbe>
Task<Check> connect_with_key(app::CredentialHost& host, const KeyKind& kind, std::string key,
                    std::optional<std::string> base_url, MakeProbe make_probe) {
  key = trimmed(key);
  if (key.empty()) co_return std::string(kind.empty_message);
  auto custom = custom_base_url(base_url);
  if (!custom) co_return custom.message();
  // key and custom live in this coroutine's frame, so the probe may hold references to them across
  // its awaits. They are moved out only once it has finished.
  Check refused = co_await make_probe(key, *custom);
  if (refused) co_return refused;
  // Without a custom URL none is stored, so clients built later go on following the environment
  // and the default.
  co_return save_api_key(host, kind.provider.kind, std::move(key), std::move(*custom));
}

}  // namespace

// Turns the probe's outcome into a Check: 2xx passes, 401 and 403 mean a refused key, and another
// status is reported with its status line.
Task<Check> check_key(app::CredentialHost& host, std::string label, http::Request request) {
  auto [status, failure] = co_await probe(host, label, std::move(request));
  if (failure) co_return failure;
  if (status == 401 || status == 403) co_return label + " rejected that key";
  if (status >= 200 && status <= 299) co_return std::nullopt;
  co_return label + " answered " + status_line(status);
}

Task<Check> check_opencode_key(app::CredentialHost& host, std::string label, http::Request request, bool go) {
  auto [status, failure] = co_await probe(host, label, std::move(request));
  if (failure) co_return failure;
  if (status == 401) co_return label + " rejected that key";
  // Kept apart from 401: for Go a 403 refuses the connection for lack of a subscription, while for
  // Zen the key counts as good.
  if (status == 403) {
    if (go) co_return std::string("OpenCode Go needs an active subscription");
    co_return std::nullopt;
  }
  if (status >= 200 && status <= 299) co_return std::nullopt;
  co_return label + " answered " + status_line(status);
}

Task<Check> connect_deepseek(app::CredentialHost& host, std::string key, std::optional<std::string> base_url) {
  auto make_probe = [&host](const std::string& k, const std::optional<std::string>& custom) -> Task<Check> {
        // A base URL may be given in the form the chat client uses, so "host/anthropic" is probed
        // at "host/models".
        const std::string root = strip_anthropic_suffix(custom ? *custom : providers::deepseek_base_url());
        co_return co_await check_key(host, std::string(kDeepSeek.provider.display_name), bearer(root + "/models", k));
  };
  co_return co_await connect_with_key(host, kDeepSeek, std::move(key), std::move(base_url), make_probe);
}

Task<Check> connect_anthropic(app::CredentialHost& host, std::string key, std::optional<std::string> base_url) {
  auto make_probe = [&host](const std::string& k, const std::optional<std::string>& custom) -> Task<Check> {
        const std::string root = custom ? *custom : providers::anthropic_base_url();
        auto request = get(root + "/v1/models");
        // Anthropic takes the key in its own header, not as a bearer token.
        request.header("x-api-key", k);
        request.header("anthropic-version", "2023-06-01");
        co_return co_await check_key(host, std::string(kAnthropic.provider.display_name), std::move(request));
  };
  co_return co_await connect_with_key(host, kAnthropic, std::move(key), std::move(base_url), make_probe);
}

Task<Check> connect_opencode(app::CredentialHost& host, std::string key, std::optional<std::string> base_url) {
  auto make_probe = [&host](const std::string& k, const std::optional<std::string>& custom) -> Task<Check> {
        std::optional<std::string> given = custom ? custom : providers::env_url("TAVRIN_OPENCODE_BASE_URL");
        std::string root = given ? opencode_root(*given) : std::string();
        // opencode_root can reduce a variable's value such as "/v1" to nothing; the default then
        // steps in.
        if (root.empty()) root = std::string(providers::kDefaultOpenCodeZenRoot);
        const std::string label(kOpenCode.provider.display_name);
        // The built-in root "zen" plus "/go/v1/usage" is the same address connect_opencode_go
        // builds from "zen/go" plus "/v1/usage". A root of the user's own is asked for its model
        // list instead, with the plain status rules.
        if (root == providers::kDefaultOpenCodeZenRoot)
          co_return co_await check_opencode_key(host, label, bearer(root + "/go/v1/usage", k), false);
        co_return co_await check_key(host, label, bearer(root + "/v1/models", k));
  };
  co_return co_await connect_with_key(host, kOpenCode, std::move(key), std::move(base_url), make_probe);
}

Task<Check> connect_opencode_go(app::CredentialHost& host, std::string key, std::optional<std::string> base_url) {
  auto make_probe = [&host](const std::string& k, const std::optional<std::string>& custom) -> Task<Check> {
        std::optional<std::string> given = custom ? custom : providers::env_url("TAVRIN_OPENCODE_GO_BASE_URL");
        // Normalising before the comparison lets a given "zen/go/v1/" equal the built-in root and
        // get the usage probe.
        const std::string root = opencode_root(given ? *given : std::string(providers::kDefaultOpenCodeGoRoot));
        const std::string label(kOpenCodeGo.provider.display_name);
        if (root == providers::kDefaultOpenCodeGoRoot)
          co_return co_await check_opencode_key(host, label, bearer(root + "/v1/usage", k), true);
        co_return co_await check_key(host, label, bearer(root + "/v1/models", k));
  };
  co_return co_await connect_with_key(host, kOpenCodeGo, std::move(key), std::move(base_url), make_probe);
}

Check save_api_key(app::CredentialHost& host, std::string_view kind, std::string key,
                   std::optional<std::string> base_url) {
  credentials::ApiKeyCredential record;
  record.api_key = std::move(key);
  record.base_url = std::move(base_url);
  record.connected_at = config::now_unix();
  // The callback refers to locals of this function, so it has to run before update_credentials
  // returns.
  auto stored = host.update_credentials(kind, [&](credentials::Credentials& c) {
    if (auto* entry = c.api_key_entry(kind)) *entry = record;
  });
  if (!stored) return stored.message();
  return std::nullopt;
}

namespace {

// Runs as a task of its own after disconnect has returned, so it owns its client and token, and a
// failure ends in the debug log instead of reaching the caller.
Task<void> revoke_grok(std::shared_ptr<http::Client> client, std::string refresh_token) {
  const auto endpoints = grok_endpoints();
  http::Request request;
  request.method = "POST";
  request.url = endpoints.revoke();
  request.header("Content-Type", "application/x-www-form-urlencoded");
  request.body = tavrin_platform::url::form_body(
      {{"token", refresh_token}, {"client_id", std::string(tavrin_provider_auth::grok::kClientId)}});
  // The form body holds its own copy by now, so the parameter can be wiped before the request goes
  // out.
  keys::wipe(refresh_token);
  std::string outcome;
  try {
    auto response = co_await client->send(std::move(request));
    if (response.status() < 200 || response.status() > 299)
      outcome = "Revoke answered " + status_line(response.status());
  } catch (const http::HttpError& e) {
    outcome = std::string("Revoke request failed: ") + e.what();
  }
  keys::wipe(request.body);
  if (!outcome.empty()) log::debug(kProviderKeysTarget, "grok revoke: " + outcome);
}

}  // namespace

Check disconnect(app::CredentialHost& host, std::string_view kind, tavrin_platform::Executor ex) {
  if (!model::find_provider_kind(kind)) return "Unknown provider " + std::string(kind);
  std::optional<std::string> refresh_token;
  auto removed = host.update_credentials(kind, [&](credentials::Credentials& c) {
    if (auto* entry = c.api_key_entry(kind)) entry->reset();
    else if (model::is_kind(kind, "chatgpt")) c.chatgpt.reset();
    else if (model::is_kind(kind, "grok")) {
      // Copied out before the reset destroys it, as the revoke request needs it afterwards.
      if (c.grok) refresh_token = c.grok->refresh_token;
      c.grok.reset();
    }
  });
  // The tokens are gone from the record whether or not it was saved.
  if (refresh_token)
    host.tasks().spawn(ex, revoke_grok(host.http_client(), std::move(*refresh_token)), "grok revoke");
  // Reported last, so that a failed save does not hold back the revoke.
  if (!removed) return removed.message();
  return std::nullopt;
}

// The inner optional keeps "no URL given", which covers an absent or blank one, apart from a wrong
// prefix, which is an error.
Result<std::optional<std::string>> custom_base_url(const std::optional<std::string>& url) {
  if (!url) return std::optional<std::string>{};
  std::string text = trimmed(*url);
  if (text.empty()) return std::optional<std::string>{};
  if (!text.starts_with("http://") && !text.starts_with("https://"))
    return Error{"The base URL must start with http:// or https://"};
  while (!text.empty() && text.back() == '/') text.pop_back();
  return std::optional<std::string>{std::move(text)};
}

// Trailing slashes go before the suffix test, or "zen/v1/" would keep its "/v1"; as it is, it
// becomes "zen".
std::string opencode_root(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  if (url.ends_with("/v1")) url.remove_suffix(3);
  return std::string(url);
}

}  // namespace tavrin::provider_auth
