/*
 * Lets a bot see the account's bots and hand work to one outside its chat. list_teammates supplies
 * the ids that message_bot takes. A handoff is a message written into the target's direct chat,
 * plus a job that starts a turn there. That job carries the sender, which system_prompt reads to
 * tell the target who asked, and a hop count that limits how long bots can pass work along.
 */
#include "cli/turns/teammate_tools.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent/tools/tool_args.hpp"
#include "cli/app/app.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/turns/prompt.hpp"

namespace tavrin::turns {

using tavrin_agent::tool::ToolError;
using tavrin_agent::tool::ToolOutcome;
using tavrin_agent::tool::ToolResult;
using tavrin_agent::tools::object_schema;
using tavrin_agent::tools::string_property;
using tavrin_agent::tools::summary_result;
using tavrin_agent::tools::trimmed_arg;
using tavrin_platform::Json;

namespace {

std::vector<model::Bot> roster_bots(app::App& app) {
  return app.with_state([](app::State& s) { return s.bots; });
}

// Tells list_teammates who is in the chat and message_bot whom to refuse; both must agree, as the
// model relies on in_this_chat when choosing.
bool has_member(const model::Chat& chat, const std::string& bot_id) {
  return std::find(chat.bot_ids.begin(), chat.bot_ids.end(), bot_id) != chat.bot_ids.end();
}

}  // namespace

// ---- list_teammates ----

std::string ListTeammates::description() const {
  return "List the other bots on this account: their id, name, what they are good at, which Runner they run on, "
         "and whether that Runner is online.";
}

Json ListTeammates::parameters() const { return object_schema(Json::object(), {}); }

ToolOutcome ListTeammates::run(const Json&) const {
  const auto chat = app_->chat(chat_id_);
  const auto bots = roster_bots(*app_);
  Json entries = Json::array();
  for (const auto& b : bots) {
    const auto runner = app_->device(b.runner_id);
    entries.push_back(Json{{"description", b.description},
                           {"id", b.id},
                           {"in_this_chat", chat && has_member(*chat, b.id)},
                           {"name", b.name},
                           {"online", app_->device_is_online(b.runner_id)},
                           {"provider", b.provider},
                           {"runner", runner ? runner->name : std::string("unassigned")}});
  }
  // Taken before entries is moved into the result, after which its size can no longer be relied
  // on.
  const std::size_t count = entries.size();
  return summary_result(Json{{"teammates", std::move(entries)}}.dump(2), fmt::format("Listed {} teammates", count));
}

// ---- message_bot ----

std::string MessageBot::description() const {
  return "Send a message to a bot that is not in this chat. It lands in that bot's own chat with the user, where "
         "it answers and can message you back. Include the context they need; they do not see this conversation.";
}

Json MessageBot::parameters() const {
  return object_schema(
      {{"bot_id", string_property("The teammate's id, from the user's @mention or list_teammates")},
       {"message", string_property("What you want them to do, with the context they need")}},
      {"bot_id", "message"});
}

// Makes all its checks before it writes, so a refused call leaves neither a handoff message nor a
// job. Each refusal is worded for the model and tells it what is wrong or what to do instead.
ToolOutcome MessageBot::run(const Json& args) const {
  const std::string bot_id = trimmed_arg(args, "bot_id");
  const std::string message = trimmed_arg(args, "message");
  if (message.empty() || bot_id.empty()) return ToolError::from("bot_id and message are required");
  // Counts the hops of the current job: at 7 a bot can still pass work on, the new job gets 8, and
  // the turn it starts is refused here.
  if (hops_ >= kMaxHops) {
    return ToolError::from(fmt::format(
        "Bots have passed this along {} times without the user. Answer the user instead of messaging another bot.",
        hops_));
  }
  auto target = bot_by_id(roster_bots(*app_), bot_id);
  if (!target) return ToolError::from(target.message());
  if (target->id == bot_.id) return ToolError::from("You cannot message yourself");
  const auto chat = app_->chat(chat_id_);
  if (!chat) return ToolError::from("Chat is gone");
  // Members of a group read its messages anyway, so a handoff would give them the same request
  // twice.
  if (chat->kind == "group" && has_member(*chat, target->id)) {
    return ToolError::from(fmt::format("{} is in this chat and reads it. Say it here instead.", target->name));
  }
  auto dm = app_->dm_with(target->id);
  if (!dm) return ToolError::from(dm.message());

  auto handoff = model::Message::create(dm->id, model::Author::bot(bot_.id),
                                        model::Body{model::Body::Handoff{bot_.id, target->id, message}});
  // Kept because the message is moved away on the next line, while the job still needs its id.
  const std::string handoff_id = handoff.id;
  // Stored before the job starts, since the job refers to the message only by id.
  app_->upsert_message(std::move(handoff), true);

  model::Job job;
  job.id = "job-" + model::uuid_v4();
  job.chat_id = dm->id;
  job.bot_id = target->id;
  job.kind = "message";
  job.trigger_message_id = handoff_id;
  job.requested_by = app_->this_device_id().value_or("");
  job.from_bot_id = bot_.id;
  // Carries the chain's length into the next turn; without the increment the limit above would
  // never be reached.
  job.hops = hops_ + 1;
  job.created_at = model::now_seconds();
  runtime::start_turn(app_, std::move(job));

  return ToolResult::text(fmt::format(
                              "Messaged {}. They will answer the user in their own chat and can message you back.",
                              target->name))
      .with_details(Json{{"bot_id", target->id}, {"message", message},
                         {"summary", fmt::format("Messaged {}", target->name)}});
}

}  // namespace tavrin::turns
