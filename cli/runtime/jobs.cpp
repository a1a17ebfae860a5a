/*
 * Starts, tracks and ends the jobs in which bots answer, and turns a user's message into such
 * jobs. begin_job lists a job as running and finish_job takes it off the list; between them a task
 * on the installed executor either runs the turn here or waits for another Runner.
 * send_user_message commits the message first and only then starts a group run or a single turn.
 * The executor and the turn runner are shared by the whole process under one mutex and must be
 * installed before jobs can do their work.
 */
#include "cli/runtime/jobs.hpp"

#include <mutex>

#include "cli/app/app.hpp"
#include "cli/app/names.hpp"
#include "cli/app/run_records.hpp"
#include "cli/relay_io/consumed.hpp"
#include "cli/runtime/group_rounds.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::runtime {

namespace log = tavrin_platform::log;
namespace uni = tavrin_platform::unicode;

namespace {

// Never destroyed: a task still running at exit may ask for them.
std::mutex executor_mu;
std::optional<tavrin_platform::Executor>& executor = *new std::optional<tavrin_platform::Executor>();
TurnRunner& turn_runner = *new TurnRunner();

// Returns a copy, so that the runner's functions are called without executor_mu held; a turn can
// last long, and the mutex would block everyone else who needs either setting.
TurnRunner installed_runner() {
  std::lock_guard g(executor_mu);
  return turn_runner;
}

model::Job new_job(app::App& app, const std::string& chat_id, const std::string& bot_id, const std::string& trigger,
                   const char* kind) {
  model::Job job;
  job.id = "job-" + model::uuid_v4();
  job.chat_id = chat_id;
  job.bot_id = bot_id;
  job.kind = kind;
  job.trigger_message_id = trigger;
  // Empty when this Device has no id yet. local_job_task compares this field with the Device's id
  // to decide whether the outcome must be reported.
  job.requested_by = app.this_device_id().value_or("");
  job.created_at = model::now_seconds();
  return job;
}

bool same_name(const std::string& a, const std::string& b) { return tavrin_platform::text::equals_ascii_folded(a, b); }

tavrin_platform::Task<void> local_job_task(std::shared_ptr<app::App> app, model::Job job,
                                           std::optional<std::string> consumed_blob,
                                           tavrin_platform::CancellationToken cancel) {
  // Local jobs of one chat run one at a time. The job was registered before this wait, so it
  // already counts as running while it queues.
  auto lock = app->chat_lock(job.chat_id);
  auto guard = co_await lock.lock();
  // Job and token are passed as copies, because the job is still needed below.
  const int outcome = co_await run_job_started(app, job, cancel);
  if (job.routine_id) (void)app::routine_finished(*app, *job.routine_id, app::outcome_word(outcome));
  // Deleted only after the turn has ended, so a process that stops midway has not yet removed it.
  if (consumed_blob) co_await sync::delete_remote_blob(*app, std::move(*consumed_blob));
  // A job requested by this very Device needs no report; one from elsewhere does, as does a job
  // handled while this Device has no id.
  if (const auto me = app->this_device_id(); !me || *me != job.requested_by) report_outcome(*app, job, outcome);
}

tavrin_platform::Task<void> remote_job_task(std::shared_ptr<app::App> app, model::Job job,
                                            tavrin_platform::CancellationToken cancel) {
  (void)co_await remote_turn_started(std::move(app), std::move(job), std::move(cancel));
}

}  // namespace

void use_executor(tavrin_platform::Executor ex) {
  std::lock_guard g(executor_mu);
  executor = ex;
}

void use_turn_runner(TurnRunner runner) {
  std::lock_guard g(executor_mu);
  turn_runner = std::move(runner);
}

std::optional<tavrin_platform::Executor> job_executor() {
  std::lock_guard g(executor_mu);
  return executor;
}

// The job must already have been registered with begin_job. Both ways of failing to start it call
// finish_job, so that it is not left looking busy.
void spawn_registered(app::App& app, const std::string& job_id, tavrin_platform::Task<void> task, const char* what) {
  auto ex = job_executor();
  if (!ex) {
    log::error("tavrin::runtime", "starting a job", {{"error", "no executor"}, {"job_id", job_id}});
    finish_job(app, job_id);
    return;
  }
  // A stopping App starts no more jobs; the registered one is finished.
  if (!app.tasks().spawn(*ex, std::move(task), what)) finish_job(app, job_id);
}

void begin_job(app::App& app, const std::string& job_id, const std::string& chat_id, const std::string& bot_id,
               std::optional<std::string> routine_id, std::optional<std::string> runner_id,
               tavrin_platform::CancellationToken cancel) {
  // Only a job for another Runner is also kept in the store. If that write fails, the error is
  // logged and the job goes on with its entry in memory alone. routine_id is copied here because
  // it is moved into the entry further down.
  if (runner_id) {
    try {
      app.store().insert_sent_job({job_id, chat_id, bot_id, routine_id, *runner_id, remote_now()});
    } catch (const std::exception& e) {
      log::error("tavrin::runtime", "keeping a job sent to another Runner", {{"error", e.what()}, {"job_id", job_id}});
    }
  }
  app::RunningJob entry;
  entry.chat_id = chat_id;
  entry.bot_id = bot_id;
  entry.routine_id = std::move(routine_id);
  entry.runner_id = std::move(runner_id);
  entry.cancel = std::move(cancel);
  app.add_running_job(job_id, std::move(entry));
  // Both calls come after the entry is in place, so that they see the new job; finish_job likewise
  // makes them after the removal.
  app.push_machine_blob_if_changed();
  app.turns_changed();
}

void finish_job(app::App& app, const std::string& job_id) {
  // Mirrors begin_job: the stored record is dropped only if the entry had a Runner. For an id no
  // longer listed, the store is left alone.
  if (auto removed = app.remove_running_job(job_id); removed && removed->runner_id) {
    try {
      app.store().remove_sent_job(job_id);
    } catch (const std::exception& e) {
      log::error("tavrin::runtime", "dropping a job sent to another Runner", {{"error", e.what()}, {"job_id", job_id}});
    }
  }
  app.push_machine_blob_if_changed();
  app.turns_changed();
}

// Expects a job that begin_job has registered, and finishes it itself, so callers must not do so
// after a normal return. The outcome stays kError when the turn is skipped or no runner is
// installed.
tavrin_platform::Task<int> run_job_started(std::shared_ptr<app::App> app, model::Job job,
                                           tavrin_platform::CancellationToken cancel) {
  int outcome = kError;
  // The token may have fired while the job waited for the chat's lock.
  bool skip = cancel.is_cancelled();
  // Applies to the kind "turn" only: a "command" or "room_turn" job runs even if its trigger
  // message carries promoted_at. The message is looked up now, not when the job was made, so a
  // mark set during the wait counts.
  if (!skip && job.kind == "turn") {
    if (auto m = app->message(job.chat_id, job.trigger_message_id); m && m->promoted_at) skip = true;
  }
  if (!skip) {
    // A process that starts jobs without installing the turns would
    // otherwise leave the job looking busy for ever.
    if (auto run = installed_runner().run) {
      outcome = co_await run(app, job, cancel);
    } else {
      log::error("tavrin::runtime", "running a job", {{"error", "no turn runner"}, {"job_id", job.id}});
    }
  }
  // The turn is not over while a message of it is owed: it ends once the
  // retry or a later commit wrote it, or when the process stops.
  (void)co_await app->messages_landed(job.chat_id, app->tasks().token());
  // Skipped jobs pass through here as well. The wait above is tied to the token of the App's tasks
  // and not to the job's own, so stopping the job does not cut that wait short.
  finish_job(*app, job.id);
  co_return outcome;
}

void spawn_local_job(std::shared_ptr<app::App> app, model::Job job, std::optional<std::string> consumed_blob) {
  tavrin_platform::CancellationToken cancel;
  begin_job(*app, job.id, job.chat_id, job.bot_id, job.routine_id, std::nullopt, cancel);
  // Copied first because the job is moved within the call below, where the order in which
  // arguments are evaluated is not fixed.
  const auto id = job.id;
  spawn_registered(*app, id, local_job_task(app, std::move(job), std::move(consumed_blob), std::move(cancel)), "job");
}

void start_turn(std::shared_ptr<app::App> app, model::Job job) {
  auto bot = app->bot(job.bot_id);
  if (!bot) return;
  const auto me = app->this_device_id();
  if (me && *me == bot->runner_id) {
    spawn_local_job(std::move(app), std::move(job), std::nullopt);
    return;
  }
  tavrin_platform::CancellationToken cancel;
  // Passing the Runner's id makes begin_job store the job as sent; the spawned task then waits for
  // that Runner's turn and drops the outcome.
  begin_job(*app, job.id, job.chat_id, job.bot_id, job.routine_id, bot->runner_id, cancel);
  const auto id = job.id;
  spawn_registered(*app, id, remote_job_task(app, std::move(job), std::move(cancel)), "job wait");
}

// Only the user's own messages in the Complete state count; those of bots or still unfinished ones
// do not. An unknown chat gives false, and so does a failed read, which leaves the list empty, so
// a group run carries on in that case.
bool has_newer_user_message(app::App& app, const std::string& chat_id, const std::string& message_id) {
  if (!app.chat(chat_id)) return false;
  std::vector<model::Message> after;
  try {
    after = app.store().messages_after(chat_id, message_id);
  } catch (const std::exception& e) {
    log::warn("tavrin::runtime", "reading messages after a trigger", {{"error", e.what()}, {"chat_id", chat_id}});
  }
  for (const auto& m : after) {
    if (std::holds_alternative<model::Author::You>(m.author.value) &&
        std::holds_alternative<model::MessageState::Complete>(m.state.value))
      return true;
  }
  return false;
}

model::Job user_turn_job(app::App& app, const std::string& chat_id, const std::string& bot_id,
                         const std::string& trigger_message_id) {
  return new_job(app, chat_id, bot_id, trigger_message_id, "turn");
}

model::Job command_job(app::App& app, const std::string& chat_id, const std::string& bot_id,
                       const std::string& trigger_message_id) {
  return new_job(app, chat_id, bot_id, trigger_message_id, "command");
}

tavrin_platform::Result<model::Message> send_user_message(std::shared_ptr<app::App> app, const std::string& chat_id,
                                                          const std::string& text,
                                                          std::optional<std::string> message_id,
                                                          std::vector<model::Attachment> attachments,
                                                          std::vector<std::string> mentions) {
  const std::string trimmed(uni::trim(text));
  // Text of blanks alone is accepted when there is at least one attachment.
  if (trimmed.empty() && attachments.empty()) return tavrin_platform::Error{"Empty message"};
  // A copy of the bots, so the name matching below runs outside the state lock and sees one
  // consistent list.
  const auto bots = app->with_state([](app::State& s) { return s.bots; });
  std::vector<std::string> responders;
  const auto known = [&](const std::string& id) {
    return std::any_of(bots.begin(), bots.end(), [&](const auto& b) { return b.id == id; });
  };
  const auto taken = [&](const std::string& id) {
    return std::find(responders.begin(), responders.end(), id) != responders.end();
  };
  // Explicit mentions come first, in the order given. Unknown ids and repeats are dropped: x, b, b
  // with only b known leaves b.
  for (const auto& id : mentions)
    if (known(id) && !taken(id)) responders.push_back(id);
  for (const auto& b : bots) {
    if (taken(b.id)) continue;
    // The count includes the bot itself, so more than one means another bot has the same name, as
    // "Max" and "max" do. Such a name in the text is ambiguous; these bots become responders only
    // through the mentions list.
    const bool shared = std::count_if(bots.begin(), bots.end(), [&](const auto& o) { return same_name(o.name, b.name); }) > 1;
    if (shared) continue;
    // Tries each "@" in turn until one is followed by this bot's name; the break keeps the bot
    // from being added twice.
    for (std::size_t pos = trimmed.find('@'); pos != std::string::npos; pos = trimmed.find('@', pos + 1)) {
      if (app::mention_at(trimmed, pos, b.name)) {
        responders.push_back(b.id);
        break;
      }
    }
  }
  auto chat = app->chat(chat_id);
  if (!chat) return tavrin_platform::Error{"Unknown chat"};
  // The message and its files' blobs land in one commit before anything
  // hears of it; refused, the send fails and nothing of it is kept.
  app::Change change;
  for (const auto& a : attachments) {
    auto item = app->attachment_item(chat_id, a);
    // A failure here does not stop the send: it is logged, and the message still lists the
    // attachment. An empty item adds nothing to the commit.
    if (!item) {
      log::warn("tavrin::runtime", "uploading an attachment", {{"error", item.message()}, {"attachment", a.id}});
    } else if (*item) {
      change.items.push_back(std::move(**item));
    }
  }
  auto message = model::Message::create(chat_id, model::Author::you(),
                                        model::Body{model::Body::Text{trimmed, std::move(attachments), responders}});
  // Set before the commit, since the jobs started below use this id as their trigger. An empty id
  // counts as none and keeps the created one.
  if (message_id && !message_id->empty()) message.id = *message_id;
  change.messages.push_back(message);
  if (auto stored = app->commit(std::move(change)); !stored) return stored.error();
  // Without a runner no turn of this process is running to hear it.
  if (auto hear = installed_runner().hear) hear(*app, message);
  if (chat->kind == "group") {
    std::vector<model::Bot> in_chat;
    // Ids without a known bot are left out. Responders only affect the order, so mentioning a bot
    // outside this chat does not bring it in.
    for (const auto& id : chat->bot_ids) {
      auto it = std::find_if(bots.begin(), bots.end(), [&](const auto& b) { return b.id == id; });
      if (it != bots.end()) in_chat.push_back(*it);
    }
    auto members = turn_order(std::move(in_chat), responders);
    // With no known bot in the group, the message is stored but nobody answers.
    if (!members.empty()) start_room(app, chat_id, message.id, std::move(members));
  } else if (!chat->bot_ids.empty() && app->bot(chat->bot_ids.front())) {
    start_turn(app, user_turn_job(*app, chat_id, chat->bot_ids.front(), message.id));
  }
  return message;
}

void greet_new_bot(std::shared_ptr<app::App> app, const std::string& chat_id, const std::string& bot_id,
                   const std::string& text, std::optional<model::TemplateSetup> setup) {
  // The greeting reads as the user's own first message; the turn it starts
  // carries the template's setup.
  auto message = model::Message::create(chat_id, model::Author::you(),
                                        model::Body{model::Body::Text{std::string(uni::trim(text)), {}, {}}});
  auto job = user_turn_job(*app, chat_id, bot_id, message.id);
  job.setup = std::move(setup);
  // Stored before the turn starts, because run_job_started looks up the trigger message by its id.
  app->upsert_message(message, true);
  start_turn(app, std::move(job));
}

}  // namespace tavrin::runtime
