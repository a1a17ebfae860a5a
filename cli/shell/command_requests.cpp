/*
 * Turns a request about a command card into input for its command or a stop. serve goes from the
 * message to its bot and session id, looks the session up in the registry and then acts on the
 * verb; a failure on the way returns a sentence as the error.
 */
#include "cli/shell/command_requests.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/shell/sessions.hpp"
#include "cli/model/body_keys.hpp"

namespace tavrin::shell {

using tavrin_platform::Error;
using tavrin_platform::Json;
using tavrin_platform::Result;
using tavrin_platform::Task;

using requests::body_string;

Task<Result<Json>> serve(app::App& app, std::string verb, Json body) {
  const auto chat_id = body_string(body, "chat_id");
  if (!chat_id) co_return Error{"missing chat_id"};
  const auto message_id = body_string(body, "message_id");
  if (!message_id) co_return Error{"missing message_id"};
  const auto card = app.message(*chat_id, *message_id);
  if (!card) co_return Error{"Unknown message"};
  const auto* author = std::get_if<model::Author::Bot>(&card->author.value);
  const auto* tool = std::get_if<model::Body::Tool>(&card->body.value);
  if (!author || !tool || !tool->run) co_return Error{"That card has no command running"};
  if (!tool->run->session_id) co_return Error{"The command has not started"};
  auto session = shell::sessions(app).find(*chat_id, author->bot_id, *tool->run->session_id);
  // An ended session stays in the registry for a while, so finding it does not prove that the
  // command still runs.
  if (!session || session->end()) co_return Error{"The command has already ended"};

  if (verb == "bash.stop") {
    session->stop("Stopped");
    co_return Json{{"stopped", true}};
  }
  if (verb == "bash.stdin") {
    std::string bytes = body_string(body, "text").value_or("");
    const Json& enter = requests::body_value(body, "enter");
    // Only a literal false holds the return back: "y" alone is sent as "y\r", and with "enter"
    // false as "y". With no text, a bare return goes out.
    if (!(enter.is_boolean() && !enter.get<bool>())) bytes.push_back('\r');
    auto failed = co_await session->write(std::move(bytes));
    if (failed) co_return Error{*failed};
    co_return Json{{"sent", true}};
  }
  co_return Error{"Unknown request " + verb};
}

}  // namespace tavrin::shell
