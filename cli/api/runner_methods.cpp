// The methods that act where a bot runs: typing into or stopping a command
// card's command ("bash.stdin", "bash.stop"), reading and replacing a bot's
// memory ("bots.memory", "bots.memory.write") and managing the plugins of a
// Runner ("plugins.detail", "plugins.uninstall", "plugins.connect",
// "plugins.set_variables"). Each does its work here when this Device is the
// Runner, and otherwise asks the Runner with the same verb.
#include <utility>
#include <variant>

#include "cli/api/dispatch.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/requests/runner_requests.hpp"
#include "cli/requests/ask.hpp"
#include "cli/model/body_keys.hpp"
#include "cli/requests/local_bot.hpp"
#include "cli/shell/command_requests.hpp"

namespace tavrin::api {

namespace {

using tavrin_platform::Error;
using tavrin_platform::Task;

// this_device_id is optional, and an empty optional never equals a string: a Device without a
// machine record takes the remote path.
bool runs_here(app::App& app, const model::Bot& bot) { return app.this_device_id() == bot.runner_id; }

// The plugin methods whose parameters are the Runner and the plugin; the
// body starts with the plugin id.
Task<Outcome> plugin_call(app::App& app, const Json& params, const char* verb, Json extra) {
  // Params is a reference, so a caller must keep its own copy alive until this task ends; the
  // wrappers below do so by awaiting it at once.
  auto runner_id = string(params, "runner_id");
  if (!runner_id) co_return runner_id.error();
  auto plugin_id = string(params, "plugin_id");
  if (!plugin_id) co_return plugin_id.error();
  // The extra fields must form a JSON object. The plugin id is written after them, so it replaces
  // any "plugin_id" they hold.
  Json body = std::move(extra);
  body["plugin_id"] = *plugin_id;
  // There is no runs_here test on this path: the Runner comes from the caller's runner_id, not
  // from a bot, and on_runner receives it whichever Device it names.
  co_return co_await plugins::on_runner(app, std::move(*runner_id), verb, std::move(body));
}

}  // namespace

Task<Outcome> bash_input(app::App& app, std::string method, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  auto message_id = string(params, "message_id");
  if (!message_id) co_return message_id.error();
  // The caller names only the chat and the row. The Runner is found from there: the message gives
  // its author, the author its bot, and the bot its runner_id.
  const auto card = app.message(*chat_id, *message_id);
  if (!card) co_return Error{"Unknown message"};
  // The author is a variant, and get_if gives null for any kind but a bot. The pointer reaches
  // into card, so card has to outlive it.
  const auto* author = std::get_if<model::Author::Bot>(&card->author.value);
  if (!author) co_return Error{"That row has no command waiting"};
  const auto bot = app.bot(author->bot_id);
  if (!bot) co_return Error{"Unknown bot"};
  // Both verbs share this body, so "bash.stop" carries the text and enter fields too; the method
  // name passed on below tells them apart.
  Json body = {{"chat_id", *chat_id},
               {"message_id", *message_id},
               {"text", requests::body_value(params, "text")},
               {"enter", requests::body_value(params, "enter")}};
  if (runs_here(app, *bot)) co_return co_await shell::serve(app, std::move(method), std::move(body));
  co_return co_await requests::ask(app, bot->runner_id, std::move(method), std::move(body));
}

Task<Outcome> bots_memory(app::App& app, std::string, Json params) {
  auto bot_id = string(params, "bot_id");
  if (!bot_id) co_return bot_id.error();
  const auto bot = app.bot(*bot_id);
  if (!bot) co_return Error{"Unknown bot"};
  // The bot's Runner may be absent from the known Devices. The fallback words keep both the
  // reply's "runner" field and the error below readable.
  const auto runner = app.device(bot->runner_id);
  const std::string runner_name = runner ? runner->name : "its Runner";
  const bool here = runs_here(app, *bot);
  Outcome overview = Json();
  if (here) {
    overview = requests::memory_read(app, *bot_id);
  } else {
    Json body = {{"bot_id", *bot_id}};
    // The Runner is asked with "memory.read", not with this method's own name, so the two names
    // must be kept apart when either changes.
    overview = co_await requests::ask(app, bot->runner_id, "memory.read", std::move(body));
  }
  if (!overview) co_return overview;
  // A remote answer can be any JSON value, and adding string keys to an array or a number would
  // throw. The three fields are set afterwards, so they replace fields of the same names in the
  // answer.
  if (!overview->is_object()) co_return Error{runner_name + " answered with no memory overview."};
  (*overview)["bot_id"] = *bot_id;
  (*overview)["here"] = here;
  (*overview)["runner"] = runner_name;
  co_return overview;
}

Task<Outcome> bots_memory_write(app::App& app, std::string, Json params) {
  auto bot_id = string(params, "bot_id");
  if (!bot_id) co_return bot_id.error();
  const auto bot = app.bot(*bot_id);
  if (!bot) co_return Error{"Unknown bot"};
  const auto text = requests::body_string(params, "text");
  if (!text) co_return Error{"missing text"};
  const auto expected_hash = opt_string(params, "expected_hash");
  // The local write is synchronous and gets the optional hash as it is, without building a body.
  if (runs_here(app, *bot)) co_return requests::memory_write(app, *bot_id, *text, expected_hash);
  // An absent hash is sent as an explicit null, so the body has the same three keys either way.
  Json body = {{"bot_id", *bot_id}, {"text", *text}, {"expected_hash", expected_hash ? Json(*expected_hash) : Json()}};
  co_return co_await requests::ask(app, bot->runner_id, "memory.write", std::move(body));
}

Task<Outcome> plugins_detail(app::App& app, std::string, Json params) {
  // These verbs have no fields of their own, so the body sent is just {"plugin_id": ...}.
  Json extra = Json::object();
  co_return co_await plugin_call(app, params, "plugins.detail", std::move(extra));
}

Task<Outcome> plugins_uninstall(app::App& app, std::string, Json params) {
  Json extra = Json::object();
  co_return co_await plugin_call(app, params, "plugins.uninstall", std::move(extra));
}

Task<Outcome> plugins_connect(app::App& app, std::string, Json params) {
  const auto server = opt_string(params, "server");
  // Without a server the key is still sent, as in {"server": null, "plugin_id": "p1"}.
  Json extra = {{"server", server ? Json(*server) : Json()}};
  co_return co_await plugin_call(app, params, "plugins.connect", std::move(extra));
}

Task<Outcome> plugins_set_variables(app::App& app, std::string, Json params) {
  Json extra = {{"variables", requests::body_value(params, "variables")}};
  // The verb sent is "plugins.variables", which differs from the API method's name. An error
  // passes through unchanged, and only a successful answer is wrapped under "status".
  auto status = co_await plugin_call(app, params, "plugins.variables", std::move(extra));
  if (!status) co_return status;
  co_return Json{{"status", std::move(*status)}};
}

}  // namespace tavrin::api
