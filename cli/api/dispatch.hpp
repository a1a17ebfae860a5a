// The local API: every request of the app names a method, which is looked
// up by its exact name; its handler reads the parameters first and answers
// with a JSON result or an error text that reaches the app unchanged.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::api {

using tavrin_platform::Json;
using Outcome = tavrin_platform::Result<Json>;
using Handler = tavrin_platform::Task<Outcome> (*)(app::App& app, std::string method, Json params);

// Every method name of the local API, in table order.
std::span<const std::string_view> method_names();

// The methods that have a handler in this build; every other name, known or
// not, answers "unknown method {name}".
const std::map<std::string_view, Handler>& method_table();

// Runs one request to completion; `app` stays alive until it is done.
tavrin_platform::Task<Outcome> dispatch(std::shared_ptr<app::App> app, std::string method, Json params);

// Whether a request of `method` is answered at once, touching neither the
// store nor anything else that blocks or waits: "hello", which reads a few
// fields of the state, and every name without a handler.
bool answers_at_once(std::string_view method);

// The methods whose result can also be written straight to its text, the
// bytes of the value dispatch() gives ("bootstrap": the whole picture).
bool writes_text(std::string_view method);
// Runs one request of such a method: its result's text, or the error.
tavrin_platform::Task<tavrin_platform::Result<std::string>> dispatch_text(std::shared_ptr<app::App> app,
                                                                          std::string method, Json params);

// The handlers of the session and connection methods.
tavrin_platform::Task<Outcome> hello(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> bootstrap(app::App& app, std::string method, Json params);
tavrin_platform::Task<tavrin_platform::Result<std::string>> bootstrap_text(app::App& app, std::string method,
                                                                           Json params);
tavrin_platform::Task<Outcome> sync_wake(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> config_set(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> ui_watching(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> device_rename(app::App& app, std::string method, Json params);

// The handlers of the chat, bot and Auto-review methods.
tavrin_platform::Task<Outcome> chats_create(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_dm(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_delete(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_rename(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_pin(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_set_owner(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_mark_read(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_add_bot(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_remove_bot(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_messages(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_search(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> bots_create(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> bots_update(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> bots_delete(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> auto_review_set(app::App& app, std::string method, Json params);
// The routine methods.
tavrin_platform::Task<Outcome> routines_create(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> routines_update(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> routines_delete(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> routines_run(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> routines_describe(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_permission(app::App& app, std::string method, Json params);
// The handlers of the marketplace methods.
tavrin_platform::Task<Outcome> marketplace_list(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> plugins_install(app::App& app, std::string method, Json params);
// The identity and pairing methods.
tavrin_platform::Task<Outcome> identity_create(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> identity_restore(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> pair_start(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> pair_accept(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> pair_status(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> pair_cancel(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> pair_abort(app::App& app, std::string method, Json params);

// The provider methods.
tavrin_platform::Task<Outcome> providers_api_key(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_connect_deepseek(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_connect_anthropic(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_connect_opencode(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_connect_opencode_go(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_connect_chatgpt(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_connect_grok(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_auth_cancel(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> providers_disconnect(app::App& app, std::string method, Json params);

// Opens a sign-in address in the user's default browser ("Cannot open the
// browser: {}").
tavrin_platform::Task<tavrin_platform::Result<void>> open_provider_auth(std::string address);
// The methods that leave or delete the identity and unpair a Device.
tavrin_platform::Task<Outcome> identity_forget(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> identity_delete(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> device_unpair(app::App& app, std::string method, Json params);
// The chat methods that send a user message and stop a chat's turns.
tavrin_platform::Task<Outcome> chats_send(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> chats_stop(app::App& app, std::string method, Json params);
// The methods served where a bot or its plugins live: one handler for
// "bash.stdin" and "bash.stop" (the method is the verb), the memory and
// the plugin methods.
tavrin_platform::Task<Outcome> bash_input(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> bots_memory(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> bots_memory_write(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> plugins_detail(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> plugins_uninstall(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> plugins_connect(app::App& app, std::string method, Json params);
tavrin_platform::Task<Outcome> plugins_set_variables(app::App& app, std::string method, Json params);
// Compacts one bot's context in a chat now.
tavrin_platform::Task<Outcome> chats_compact(app::App& app, std::string method, Json params);

}  // namespace tavrin::api
