/*
 * Routes each local API request by its method name to the coroutine that answers it. One
 * compile-time table pairs names with handlers; the ordered name list and the lookup map are both
 * derived from it, so adding a method means adding one row. dispatch() finds the handler, passes
 * on the name and parameters and returns the handler's Outcome unchanged. dispatch_text() is a
 * separate path that yields finished text for "bootstrap" alone. A caller can ask
 * answers_at_once() and writes_text() beforehand to choose how to run a request.
 */
#include "cli/api/dispatch.hpp"

#include <array>

#include "cli/app/app.hpp"

namespace tavrin::api {

// A local path of an attachment's file (file_methods.cpp), and this
// Device's phone push registration on the relay.
tavrin_platform::Task<Outcome> files_path(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> push_register(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> push_unregister(app::App& app, std::string method, Json params);

namespace {

// One table row. The name views a string literal, so copies of it in the list and the map stay
// valid for the life of the process.
struct Method {
  std::string_view name;
  Handler handler;
};

// Every method of the local API with its handler, once: the name list and
// the lookup are both read from here.
constexpr auto kMethods = std::to_array<Method>({
    {"hello", &hello},
    {"bootstrap", &bootstrap},
    {"sync.wake", &sync_wake},
    {"config.set", &config_set},
    {"identity.create", &identity_create},
    {"identity.restore", &identity_restore},
    {"identity.forget", &identity_forget},
    {"identity.delete", &identity_delete},
    {"pair.start", &pair_start},
    {"pair.accept", &pair_accept},
    {"pair.status", &pair_status},
    {"pair.cancel", &pair_cancel},
    {"pair.abort", &pair_abort},
    {"device.rename", &device_rename},
    {"device.unpair", &device_unpair},
    {"push.register", &push_register},
    {"push.unregister", &push_unregister},
    {"ui.watching", &ui_watching},
    {"providers.api_key", &providers_api_key},
    {"providers.connect_deepseek", &providers_connect_deepseek},
    {"providers.connect_anthropic", &providers_connect_anthropic},
    {"providers.connect_opencode", &providers_connect_opencode},
    {"providers.connect_opencode_go", &providers_connect_opencode_go},
    {"providers.connect_chatgpt", &providers_connect_chatgpt},
    {"providers.connect_grok", &providers_connect_grok},
    {"providers.auth.cancel", &providers_auth_cancel},
    {"providers.disconnect", &providers_disconnect},
    {"marketplace", &marketplace_list},
    {"plugins.detail", &plugins_detail},
    {"plugins.install", &plugins_install},
    {"plugins.uninstall", &plugins_uninstall},
    {"plugins.connect", &plugins_connect},
    {"plugins.set_variables", &plugins_set_variables},
    {"files.path", &files_path},
    {"chats.create", &chats_create},
    {"chats.dm", &chats_dm},
    {"chats.delete", &chats_delete},
    {"chats.rename", &chats_rename},
    {"chats.pin", &chats_pin},
    {"chats.set_owner", &chats_set_owner},
    {"chats.mark_read", &chats_mark_read},
    {"chats.add_bot", &chats_add_bot},
    {"chats.remove_bot", &chats_remove_bot},
    {"chats.send", &chats_send},
    {"chats.stop", &chats_stop},
    {"chats.messages", &chats_messages},
    {"chats.search", &chats_search},
    {"chats.compact", &chats_compact},
    {"chats.permission", &chats_permission},
    {"bash.stdin", &bash_input},
    {"bash.stop", &bash_input},
    {"bots.create", &bots_create},
    {"bots.update", &bots_update},
    {"bots.delete", &bots_delete},
    {"bots.memory", &bots_memory},
    {"bots.memory.write", &bots_memory_write},
    {"routines.create", &routines_create},
    {"routines.update", &routines_update},
    {"routines.delete", &routines_delete},
    {"routines.run", &routines_run},
    {"routines.describe", &routines_describe},
    {"auto_review.set", &auto_review_set},
});

// Filled at compile time from the table, so its length and order follow the rows without being
// kept by hand.
constexpr auto kMethodNames = [] {
  std::array<std::string_view, kMethods.size()> names{};
  for (std::size_t i = 0; i < kMethods.size(); ++i) names[i] = kMethods[i].name;
  return names;
}();

}  // namespace

// The span views a constant with static storage, so callers may keep it.
std::span<const std::string_view> method_names() { return kMethodNames; }

// The map is built on the first call, which C++ makes safe when threads race for it. It is
// allocated and never freed, so requests still running while the process exits can look methods
// up.
const std::map<std::string_view, Handler>& method_table() {
  static const std::map<std::string_view, Handler>& table = *new auto([] {
    std::map<std::string_view, Handler> out;
    // emplace keeps the first row of a repeated name, while the name list would show both; names
    // must therefore be unique.
    for (const Method& m : kMethods) out.emplace(m.name, m.handler);
    return out;
  }());
  return table;
}

// An unknown name counts as immediate because dispatch() only builds an error for it: "hello" and
// "no.such" give true, "sync.wake" gives false.
bool answers_at_once(std::string_view method) { return method == "hello" || !method_table().contains(method); }

bool writes_text(std::string_view method) { return method == "bootstrap"; }

tavrin_platform::Task<tavrin_platform::Result<std::string>> dispatch_text(std::shared_ptr<app::App> app,
                                                                          std::string method, Json params) {
  // `app` is held by this coroutine's frame, so the reference given to the handler stays valid
  // across every suspension.
  if (method == "bootstrap") co_return co_await bootstrap_text(*app, std::move(method), std::move(params));
  // Names that dispatch() does serve, such as "hello", end here too; ask writes_text() first.
  co_return tavrin_platform::make_error("unknown method " + method);
}

tavrin_platform::Task<Outcome> dispatch(std::shared_ptr<app::App> app, std::string method, Json params) {
  const auto& table = method_table();
  const auto it = table.find(method);
  if (it == table.end()) co_return tavrin_platform::make_error("unknown method " + method);
  const Handler handler = it->second;
  // The name is moved only now, after the lookup and the error text have used it. It is passed on
  // because one handler can serve several names, as bash_input does.
  co_return co_await handler(*app, std::move(method), std::move(params));
}

}  // namespace tavrin::api
