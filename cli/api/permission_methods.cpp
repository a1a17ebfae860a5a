// "chats.permission": the app's answer to a question a bot asked in a chat,
// served by the Runner of that bot.
#include "cli/api/dispatch.hpp"
#include "cli/requests/runner_requests.hpp"
#include "cli/api/params.hpp"
#include "cli/app/app.hpp"
#include "cli/plugins/mcp/questions.hpp"

namespace tavrin::api {

// Finds who must receive the answer by going from message to author to bot to Runner. All three
// strings must be non-empty, but the wording of "decision" is not checked here.
tavrin_platform::Task<Outcome> chats_permission(app::App& app, std::string, Json params) {
  auto chat_id = string(params, "chat_id");
  if (!chat_id) co_return chat_id.error();
  auto message_id = string(params, "message_id");
  if (!message_id) co_return message_id.error();
  auto decision = string(params, "decision");
  if (!decision) co_return decision.error();
  const auto message = app.message(*chat_id, *message_id);
  if (!message) co_return tavrin_platform::Error{"Unknown message"};
  // The author is a variant; a message written by anyone but a bot has no bot id to follow and is
  // refused.
  const auto* author = std::get_if<model::Author::Bot>(&message->author.value);
  if (!author) co_return tavrin_platform::Error{"Not a permission request"};
  const auto bot = app.bot(author->bot_id);
  if (!bot) co_return tavrin_platform::Error{"Unknown bot"};
  Json body = {{"chat_id", *chat_id}, {"message_id", *message_id}, {"decision", *decision}};
  // When this Device runs the bot, the answer is handled in-process; otherwise the same body
  // travels to the bot's Runner as "permission.answer". Both paths must therefore accept the same
  // three keys.
  if (bot->runner_id == app.this_device_id()) co_return plugins::mcp::answer_request(app, body);
  co_return co_await plugins::on_runner(app, bot->runner_id, "permission.answer", std::move(body));
}

}  // namespace tavrin::api
