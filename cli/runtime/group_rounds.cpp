/*
 * Lets the bots of a group chat answer a user message one after another. start_room registers the
 * run and spawns run_room, which holds the chat's lock while the rounds go on and then finishes
 * the run. Each member's turn is a job of its own, carried out here or by the bot's Runner under a
 * child of the run's token. Cancelling, a newer user message or a round without a post ends the
 * run early.
 */
#include "cli/runtime/group_rounds.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "cli/app/app.hpp"
#include "cli/local_store/fallback.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace tavrin::runtime {

namespace log = tavrin_platform::log;
using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

namespace {

// A read that fails counts as nobody heard.
std::int64_t heard_count(app::App& app, const std::string& chat_id, const std::string& bot_id) {
  return local_store::read_or<std::int64_t>(0, "tavrin::runtime", "counting what a member heard", chat_id,
                                            [&] { return app.store().heard_count(chat_id, bot_id); });
}

model::Job member_job(app::App& app, const std::string& chat_id, const std::string& bot_id,
                      const std::string& trigger, std::uint32_t round) {
  model::Job job;
  job.id = "job-" + model::uuid_v4();
  job.chat_id = chat_id;
  job.bot_id = bot_id;
  job.kind = "room_turn";
  job.trigger_message_id = trigger;
  job.requested_by = app.this_device_id().value_or("");
  job.round = round;
  // True in round 4 only, the last one the loop allows.
  job.is_winding_down = round == kLastRound;
  job.created_at = model::now_seconds();
  return job;
}

// The rounds; returning ends the run, for whichever reason.
Task<void> rounds(std::shared_ptr<app::App> app, const std::string& chat_id, const std::string& trigger,
                  const std::vector<model::Bot>& members, const CancellationToken& cancel) {
  // The user may have written again while this run waited for the chat's lock; then this run gives
  // way before its first turn.
  if (has_newer_user_message(*app, chat_id, trigger)) co_return;
  std::map<std::string, std::int64_t> heard;
  for (std::uint32_t round = 1; round <= kLastRound; ++round) {
    bool sent = false;
    for (const auto& member : members) {
      if (cancel.is_cancelled() || has_newer_user_message(*app, chat_id, trigger)) co_return;
      // Read afresh before each turn, since a turn can take long: a deleted chat ends the run, and
      // a bot removed meanwhile is passed over. Bots added later do not join, as the member list
      // is fixed at the start.
      auto chat = app->chat(chat_id);
      if (!chat) co_return;
      if (std::find(chat->bot_ids.begin(), chat->bot_ids.end(), member.id) == chat->bot_ids.end()) continue;
      if (round > 1) {
        auto last = heard.find(member.id);
        // If the count was 5 after the member's last turn and is still 5, it has heard nothing new
        // and sits this round out; at 6 it takes another turn.
        if (last != heard.end() && last->second == heard_count(*app, chat_id, member.id)) continue;
      }
      auto job = member_job(*app, chat_id, member.id, trigger, round);
      const int outcome = co_await run_member_turn(app, std::move(job), cancel);
      if (has_newer_user_message(*app, chat_id, trigger)) co_return;
      if (app->chat(chat_id)) heard[member.id] = heard_count(*app, chat_id, member.id);
      if (outcome == kSent) sent = true;
    }
    // Members that were skipped, failed or stayed silent do not count as having sent.
    if (!sent) co_return;
  }
}

}  // namespace

std::vector<model::Bot> turn_order(std::vector<model::Bot> bots, const std::vector<std::string>& responders) {
  // Both groups keep the chat's order: A, B, C with responders C and A gives A, C, B, not C first.
  std::stable_partition(bots.begin(), bots.end(), [&](const model::Bot& b) {
    return std::find(responders.begin(), responders.end(), b.id) != responders.end();
  });
  return bots;
}

void start_room(std::shared_ptr<app::App> app, const std::string& chat_id, const std::string& trigger_message_id,
                std::vector<model::Bot> members) {
  const std::string run_id = "room-" + model::uuid_v4();
  CancellationToken cancel;
  // The bot id is empty because the entry stands for the whole run; each turn adds an entry with
  // its own bot.
  begin_job(*app, run_id, chat_id, "", std::nullopt, std::nullopt, cancel);
  spawn_registered(*app, run_id, run_room(app, chat_id, trigger_message_id, std::move(members), run_id, std::move(cancel)),
                   "group run");
}

Task<void> run_room(std::shared_ptr<app::App> app, std::string chat_id, std::string trigger_message_id,
                    std::vector<model::Bot> members, std::string run_id, CancellationToken cancel) {
  // The parameters are taken by value so that this frame owns them: rounds holds references to
  // them across its waits.
  auto lock = app->chat_lock(chat_id);
  auto guard = co_await lock.lock();
  try {
    co_await rounds(app, chat_id, trigger_message_id, members, cancel);
  } catch (const std::exception& e) {
    log::error("tavrin::runtime", "running a group chat's rounds", {{"error", e.what()}, {"chat_id", chat_id}});
  }
  // Reached after a caught error too; otherwise the run would stay listed as running.
  finish_job(*app, run_id);
}

Task<int> run_member_turn(std::shared_ptr<app::App> app, model::Job job, CancellationToken cancel) {
  auto bot = app->bot(job.bot_id);
  if (!bot) co_return kError;
  // A child token: stopping the run stops the member, and stopping the
  // chat reaches both at once.
  auto mine = cancel.child();
  const auto me = app->this_device_id();
  if (me && *me == bot->runner_id) {
    begin_job(*app, job.id, job.chat_id, job.bot_id, job.routine_id, std::nullopt, mine);
    // Called directly, not through spawn_local_job, whose task would wait for the chat lock that
    // run_room keeps until the rounds are over.
    co_return co_await run_job_started(app, std::move(job), std::move(mine));
  }
  begin_job(*app, job.id, job.chat_id, job.bot_id, job.routine_id, bot->runner_id, mine);
  co_return co_await remote_turn_started(app, std::move(job), std::move(mine));
}

}  // namespace tavrin::runtime
