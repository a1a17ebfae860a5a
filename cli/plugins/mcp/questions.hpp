// Permission questions: a bot's action waits on the user's answer, found
// again by the message id the question is shown on, for at most 600 s.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "cli/model/auto_review.hpp"
#include "cli/plugins/mcp/decision.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::plugins::mcp {

inline constexpr std::chrono::seconds kQuestionWait{600};

// The open questions, by the message id they are shown on (with the chat's
// id), and the clock of their wait, in the App's slot for them.
struct Questions {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<std::string, tavrin_platform::OneShotSender<Decision>>> waiting;
  // Set once, before any turn runs.
  QuestionTimer timer;
};
Questions& questions(app::App& app);
tavrin_platform::Result<void> install_questions(app::App& app);

// Registers `key`, ends at once as dismissed when the chat's running turn
// holds a message the bot has not read, else runs `show` and waits for an
// answer, the time limit or `cancel`; adds `rule` on "always". The entry
// leaves the registry however the wait ends, also when the asker is dropped.
tavrin_platform::Task<Decision> await_answer(std::shared_ptr<app::App> app, std::string chat_id, std::string key,
                                             std::function<void()> show,
                                             std::optional<model::AutoReviewRule> rule,
                                             tavrin_platform::CancellationToken cancel);

// Posts a permission message from the bot, waits, writes the decision back.
tavrin_platform::Task<Decision> ask_with_rule(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
                                              std::string plugin_id, std::string plugin_name, std::string tool,
                                              std::string summary, tavrin_platform::Json arguments,
                                              std::optional<std::string> reason,
                                              std::optional<model::AutoReviewRule> rule,
                                              tavrin_platform::CancellationToken cancel);

// True when a question waited on `message_id` and its asker took `decision`.
bool answer(app::App& app, const std::string& message_id, Decision decision);
// The same for a question of the chat `chat_id` only, when one is named.
bool answer(app::App& app, const std::optional<std::string>& chat_id, const std::string& message_id,
            Decision decision);

// The Runner's side of "permission.answer": body "chat_id", "message_id",
// "decision"; {"answered": bool}, or the text of what is wrong with the body.
tavrin_platform::Result<tavrin_platform::Json> answer_request(app::App& app, const tavrin_platform::Json& body);

// Ends every open question of the chat as dismissed.
void dismiss_questions(app::App& app, const std::string& chat_id);

}  // namespace tavrin::plugins::mcp
