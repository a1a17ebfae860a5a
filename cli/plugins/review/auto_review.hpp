// Auto-review: one language-model call that judges a bot's action before it
// runs, against what started the turn and the user's free-text rules. Every
// failure of the review itself asks the user rather than letting the action
// through.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "cli/model/bot.hpp"
#include "cli/model/routine.hpp"
#include "cli/plugins/review/verdict.hpp"
#include "platform/cancel.hpp"
#include "platform/json.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::review {

// What started a turn.
struct Trigger {
  std::string message_id;
  std::optional<model::Routine> routine;
};

// The turn's origin as the review tells the model.
struct Request {
  std::string text;
  std::string language;
};

struct Outcome {
  struct Allow {
    bool operator==(const Allow&) const = default;
  };
  struct Ask {
    std::string reason;
    std::optional<std::string> rule;
    bool operator==(const Ask&) const = default;
  };
  std::variant<Allow, Ask> value;

  static Outcome ask(std::string reason) { return Outcome{Ask{std::move(reason), std::nullopt}}; }
  bool is_allow() const { return std::holds_alternative<Allow>(value); }
  bool operator==(const Outcome&) const = default;
};

// None while Auto-review is switched off.
tavrin_platform::Task<std::optional<Outcome>> review(std::shared_ptr<app::App> app, model::Bot bot,
                                                     std::string chat_id, Trigger trigger, std::string plugin,
                                                     std::string tool, std::string description,
                                                     tavrin_platform::Json arguments, bool rule_wanted,
                                                     tavrin_platform::CancellationToken cancel);

// The system prompt and the user message of one review, as sent.
struct ReviewPrompt {
  std::string system;
  std::string user;
  bool cut = false;  // the arguments did not fit whole
};
ReviewPrompt review_prompt(app::App& app, const model::Bot& bot, const std::string& chat_id, const Trigger& trigger,
                           const std::string& plugin, const std::string& tool, const std::string& description,
                           const tavrin_platform::Json& arguments, bool rule_wanted);

std::optional<Request> request(app::App& app, const std::string& chat_id, const Trigger& trigger);
std::string clipped(std::string_view text);

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit);

}  // namespace tavrin::plugins::review
