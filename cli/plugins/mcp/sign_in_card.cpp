/*
 * Changes a sign-in card by reading the message, editing its permission body and storing the whole
 * message again.
 */
#include "cli/plugins/mcp/sign_in_card.hpp"

#include <utility>
#include <variant>

#include "cli/app/app.hpp"

namespace tavrin::plugins::mcp {

void set_card(app::App& app, const std::string& chat_id, const std::string& message_id, const std::string& state,
              std::optional<std::string> summary, std::optional<std::string> link, std::optional<std::string> code) {
  auto card = app.message(chat_id, message_id);
  if (!card) return;
  auto* body = std::get_if<model::Body::Permission>(&card->body.value);
  // A message with another kind of body is left untouched.
  if (!body) return;
  body->decision = state;
  if (summary) body->summary = std::move(*summary);
  // Assigned even when absent, so an earlier state's link or code does not linger.
  body->link = std::move(link);
  body->code = std::move(code);
  app.upsert_message(std::move(*card), true);
}

}  // namespace tavrin::plugins::mcp
