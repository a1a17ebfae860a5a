/*
 * Holds an asking coroutine until someone answers, time runs out or its turn is cancelled. The
 * link is the `waiting` map, guarded by `mu`: message id to chat id and one-shot sender.
 * await_answer enters a sender and waits on the other end; answer and dismiss_questions take the
 * sender out and send through it, so a question gets at most one decision. ask_with_rule wraps
 * this with the chat message, which it shows as pending and rewrites with the final word.
 */
#include "cli/plugins/mcp/questions.hpp"

#include "cli/plugins/mcp/sign_in_flow.hpp"

#include <utility>
#include <variant>
#include <vector>


#include "cli/app/app.hpp"
#include "cli/push/notify.hpp"
#include "platform/cancel.hpp"
#include "platform/channel.hpp"

namespace tavrin::plugins::mcp {

// Takes the words that word() writes for allow and deny too. "expired" and "dismissed" give
// nothing, so those outcomes cannot be sent in as an answer.
std::optional<Decision> Decision::parse(std::string_view text) {
  if (text == "allow" || text == "once" || text == "allowed") return Decision::Allow;
  if (text == "always") return Decision::Always;
  if (text == "deny" || text == "denied") return Decision::Deny;
  return std::nullopt;
}

std::string_view Decision::word() const {
  switch (value_) {
    case Allow: return "allowed";
    case Always: return "always";
    case Deny: return "denied";
    case Expired: return "expired";
    case Dismissed: return "dismissed";
  }
  // Reached only for a value outside the enum, which then reads as a refusal.
  return "denied";
}

namespace {

using tavrin_platform::Task;

// Erasing a key that is already gone does nothing, so this may follow an answer or an earlier
// call.
void unregister(app::App& app, const std::string& key) {
  auto& open = questions(app);
  std::lock_guard g(open.mu);
  open.waiting.erase(key);
}

// Takes the question out of the registry when its asker goes away without
// ending the wait (its turn's task dropped), so no entry outlives it.
struct Registration {
  // Shared ownership keeps the App alive until the destructor has used it.
  std::shared_ptr<app::App> app;
  std::string key;
  ~Registration() {
    if (app) unregister(*app, key);
  }
};

// `app` is a reference, so the caller must hold the App for the whole wait, as await_answer does
// with its shared pointer.
Task<void> elapse(app::App& app, std::chrono::seconds wait) {
  if (const auto& timer = questions(app).timer) {
    co_await timer(wait);
  } else {
    co_await tavrin_platform::sleep_for(wait);
  }
}

}  // namespace

Questions& questions(app::App& app) { return app.slot<Questions>(); }

tavrin_platform::Result<void> install_questions(app::App& app) {
  app.install<Questions>();
  return {};
}

Task<Decision> await_answer(std::shared_ptr<app::App> app, std::string chat_id, std::string key,
                            std::function<void()> show, std::optional<model::AutoReviewRule> rule,
                            tavrin_platform::CancellationToken cancel) {
  auto [tx, rx] = tavrin_platform::oneshot<Decision>();
  {
    // Entered before the question is shown; otherwise a quick answer would find nothing waiting
    // and be turned away.
    auto& open = questions(*app);
    std::lock_guard g(open.mu);
    open.waiting.insert_or_assign(key, std::make_pair(chat_id, std::move(tx)));
  }
  Registration registered{app, key};
  // A message already queued in the chat settles the question before it appears. Checking after
  // registering leaves no gap, since dismiss_questions can reach the entry from then on.
  // `registered` removes it on this return.
  if (auto queue = app->steering_queue(chat_id); queue && !queue->is_empty()) co_return Decision::Dismissed;
  if (show) show();
  // Stays a refusal when the turn is cancelled or the channel closes without a decision.
  Decision decision = Decision::Deny;
  // The decision, none when the channel closed, or expired when time ran out.
  auto raced = tavrin_platform::race(rx.get(), elapse(*app, kQuestionWait));
  auto got = co_await tavrin_platform::or_cancel(cancel, std::move(raced));
  if (got) {
    // Index 1 is the timer; index 0 is the channel, which may hold no decision.
    if (got->index() == 1) {
      decision = Decision::Expired;
    } else if (auto& sent = std::get<0>(*got)) {
      decision = *sent;
    }
  }
  // After a timeout or cancellation the entry is still there; removing it makes a late answer
  // return false.
  unregister(*app, key);
  if (decision == Decision::Always && rule) app->add_auto_review_rule(*rule);
  co_return decision;
}

Task<Decision> ask_with_rule(std::shared_ptr<app::App> app, std::string chat_id, std::string bot_id,
                             std::string plugin_id, std::string plugin_name, std::string tool, std::string summary,
                             tavrin_platform::Json arguments, std::optional<std::string> reason,
                             std::optional<model::AutoReviewRule> rule, tavrin_platform::CancellationToken cancel) {
  model::Body::Permission body;
  body.plugin_id = std::move(plugin_id);
  body.plugin_name = std::move(plugin_name);
  body.tool = std::move(tool);
  body.summary = std::move(summary);
  body.arguments = std::move(arguments);
  body.decision = "pending";
  body.reason = std::move(reason);
  // A rule bound to one tool, such as those from offered_rule, is not written on the question;
  // only an unbound rule shows its text.
  if (rule && !rule->tool) body.rule = rule->text;
  auto message = model::Message::create(chat_id, model::Author::bot(std::move(bot_id)), model::Body{std::move(body)});
  const std::string id = message.id;
  // Only prepared here; await_answer runs it after registering, or not at all if the question is
  // dismissed first. The copy of `message` keeps it valid until then.
  std::function<void()> show = [app, message]() mutable {
    app->upsert_message(message, true);
    push::permission(*app, message);
  };
  const Decision decision = co_await await_answer(app, chat_id, id, std::move(show), std::move(rule), cancel);
  // Read again from the App rather than reusing the copy, so changes made during the wait are kept
  // and a removed message is not brought back.
  if (auto stored = app->message(chat_id, id)) {
    if (auto* p = std::get_if<model::Body::Permission>(&stored->body.value)) {
      p->decision = std::string(decision.word());
      app->upsert_message(std::move(*stored), true);
    }
  }
  co_return decision;
}

bool answer(app::App& app, const std::string& message_id, Decision decision) {
  return answer(app, std::nullopt, message_id, decision);
}

bool answer(app::App& app, const std::optional<std::string>& chat_id, const std::string& message_id,
            Decision decision) {
  auto& open = questions(app);
  std::lock_guard g(open.mu);
  auto it = open.waiting.find(message_id);
  if (it == open.waiting.end()) return false;
  // A mismatched chat leaves the question waiting for its proper answer.
  if (chat_id && it->second.first != *chat_id) return false;
  auto sender = std::move(it->second.second);
  // Taken out before sending, under the lock, so of two answers to one question the second finds
  // nothing and returns false.
  open.waiting.erase(it);
  return sender.send(decision);
}

tavrin_platform::Result<tavrin_platform::Json> answer_request(app::App& app, const tavrin_platform::Json& body) {
  const auto text = [&body](const char* key) -> std::optional<std::string> {
    if (!body.is_object()) return std::nullopt;
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto message_id = text("message_id");
  if (!message_id) return tavrin_platform::Error{"missing message_id"};
  const auto word = text("decision");
  const auto decision = word ? Decision::parse(*word) : std::nullopt;
  if (!decision) return tavrin_platform::Error{"decision is allow, always, or deny"};
  // An answer that names a chat answers only that chat's question.
  const auto chat_id = text("chat_id");
  // Open questions come first and need no chat id; it becomes required only when the answer falls
  // through to a sign-in card.
  if (answer(app, chat_id, *message_id, *decision)) return tavrin_platform::Json{{"answered", true}};
  if (!chat_id) return tavrin_platform::Error{"missing chat_id"};
  // A plugin sign-in card takes the answers no question waited for.
  auto applied = answer_sign_in(app, *chat_id, *message_id, *decision);
  if (!applied) return applied.error();
  return tavrin_platform::Json{{"answered", *applied}};
}

void dismiss_questions(app::App& app, const std::string& chat_id) {
  // Senders are collected under the lock and used after it is released, because a woken
  // await_answer takes the same lock in unregister.
  std::vector<tavrin_platform::OneShotSender<Decision>> taken;
  {
    auto& open = questions(app);
    std::lock_guard g(open.mu);
    for (auto it = open.waiting.begin(); it != open.waiting.end();) {
      if (it->second.first == chat_id) {
        taken.push_back(std::move(it->second.second));
        // erase gives the next valid iterator; advancing the erased one would be undefined.
        it = open.waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : taken) t.send(Decision::Dismissed);
}

}  // namespace tavrin::plugins::mcp
