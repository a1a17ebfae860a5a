// The provider methods: the key connections (tried against the provider
// before anything is stored), the browser sign-ins, the disconnection and
// reading a stored key back.
#include <boost/asio/this_coro.hpp>

#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/model/provider_kinds.hpp"
#include "cli/providers/provider_auth.hpp"
#include "cli/providers/provider_keys.hpp"
#include "platform/browser.hpp"
#include "platform/record.hpp"

namespace tavrin::api {

namespace {

using Connect = tavrin_platform::Task<provider_auth::Check> (*)(app::CredentialHost&, std::string,
                                                                 std::optional<std::string>);

// The list is copied out inside the callback, so no reference to the credentials is kept once the
// read ends.
Json statuses(app::App& app) {
  std::vector<model::ProviderStatus> list;
  app.read_credentials([&](const credentials::Credentials& c) { list = c.statuses(); });
  return tavrin_platform::record::to_value(list);
}

// The common answer of the connecting and disconnecting methods. Call it after the change is made,
// since it reads the statuses at that moment.
Json providers_reply(app::App& app) {
  Json out = Json::object();
  out["providers"] = statuses(app);
  return out;
}

// Carries the key methods, which differ only in the `connect` function they pass. `params` is a
// reference into the calling handler's frame, which stays alive because the handler awaits this
// task.
tavrin_platform::Task<Outcome> connect_key(app::App& app, const Json& params, Connect connect) {
  auto key = string(params, "api_key");
  if (!key) co_return key.error();
  auto base_url = opt_string(params, "base_url");
  // The sense is inverted: a value is the refusal text, and an empty result means the connection
  // succeeded.
  auto refused = co_await connect(app, std::move(*key), std::move(base_url));
  if (refused) co_return tavrin_platform::make_error(*refused);
  co_return providers_reply(app);
}

// Wraps the opener as a callable, so a sign-in flow can open a page without knowing how the
// browser is started.
tavrin_provider_auth::BrowserOpener browser_opener() {
  return [](std::string url) { return open_provider_auth(std::move(url)); };
}

Json email_or_null(const std::optional<std::string>& email) { return email ? Json(*email) : Json(nullptr); }

// A browser sign-in under a fresh sign-in token, which a later sign-in,
// "providers.auth.cancel" or "providers.disconnect" cancels.
template <class Flow>
tavrin_platform::Task<Outcome> sign_in(app::App& app, Flow flow) {
  // Taken before the flow starts, so that a cancel arriving at any point of the sign-in has a
  // token to act on.
  auto token = app.begin_provider_auth();
  auto opener = browser_opener();
  auto tokens = co_await flow(app.shared_from_this(), std::move(opener), token);
  if (!tokens) co_return tokens.error();
  // The statuses are read after the flow has succeeded, so the reply covers the new sign-in;
  // "email" is added to the common form, null when the tokens carry none.
  auto out = providers_reply(app);
  out["email"] = email_or_null(tokens->email);
  co_return out;
}

}  // namespace

tavrin_platform::Task<tavrin_platform::Result<void>> open_provider_auth(std::string address) {
  co_return co_await tavrin_platform::browser::open_url(std::move(address));
}

// The kind is checked before the credentials are read, so a browser sign-in provider gets an error
// rather than a null key. An API-key provider with nothing stored is no error: both fields come
// back null.
tavrin_platform::Task<Outcome> providers_api_key(app::App& app, std::string, Json params) {
  auto kind = string(params, "kind");
  if (!kind) co_return kind.error();
  if (!model::uses_api_key(*kind)) co_return tavrin_platform::make_error("Not an API-key provider");
  std::optional<credentials::ApiKeyCredential> stored;
  // Copied out of the callback, because the credentials are only reached inside it.
  app.read_credentials([&](const credentials::Credentials& c) { stored = c.api_key(*kind); });
  Json out = Json::object();
  out["api_key"] = stored ? Json(stored->api_key) : Json(nullptr);
  // Null both when nothing is stored and when a key is stored without its own address.
  out["base_url"] = stored && stored->base_url ? Json(*stored->base_url) : Json(nullptr);
  co_return out;
}

tavrin_platform::Task<Outcome> providers_connect_deepseek(app::App& app, std::string, Json params) {
  co_return co_await connect_key(app, params, &provider_auth::connect_deepseek);
}

tavrin_platform::Task<Outcome> providers_connect_anthropic(app::App& app, std::string, Json params) {
  co_return co_await connect_key(app, params, &provider_auth::connect_anthropic);
}

tavrin_platform::Task<Outcome> providers_connect_opencode(app::App& app, std::string, Json params) {
  co_return co_await connect_key(app, params, &provider_auth::connect_opencode);
}

tavrin_platform::Task<Outcome> providers_connect_opencode_go(app::App& app, std::string, Json params) {
  co_return co_await connect_key(app, params, &provider_auth::connect_opencode_go);
}

// Parameters are ignored: the flow gets its host, browser opener and cancel token from sign_in().
tavrin_platform::Task<Outcome> providers_connect_grok(app::App& app, std::string, Json) {
  co_return co_await sign_in(app, &provider_auth::connect_grok);
}

tavrin_platform::Task<Outcome> providers_connect_chatgpt(app::App& app, std::string, Json) {
  // Gives the flow the three-argument form that sign_in() calls. It captures nothing, so copying
  // it into that coroutine leaves no reference behind.
  auto flow = [](std::shared_ptr<app::CredentialHost> host, tavrin_provider_auth::BrowserOpener open,
                 tavrin_platform::CancellationToken cancel) {
    return provider_auth::connect_chatgpt(std::move(host), std::move(open), std::move(cancel));
  };
  co_return co_await sign_in(app, flow);
}

// Answers null whether or not a sign-in was running.
tavrin_platform::Task<Outcome> providers_auth_cancel(app::App& app, std::string, Json) {
  app.cancel_provider_auth();
  co_return Json(nullptr);
}

tavrin_platform::Task<Outcome> providers_disconnect(app::App& app, std::string, Json params) {
  // A sign-in in progress ends even when the request is malformed.
  app.cancel_provider_auth();
  auto kind = string(params, "kind");
  if (!kind) co_return kind.error();
  // disconnect() is a plain call that cannot ask for the executor itself, so it is fetched here
  // and passed in.
  const tavrin_platform::Executor ex = co_await boost::asio::this_coro::executor;
  // As with the key connections, a returned text means refusal; only without one are the updated
  // statuses sent back.
  if (auto refused = provider_auth::disconnect(app, *kind, ex)) co_return tavrin_platform::make_error(*refused);
  co_return providers_reply(app);
}

}  // namespace tavrin::api
