// The life of a job on this Device: registered as running, run under its
// chat's lock, finished; and the user messages that start jobs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/model/job.hpp"
#include "cli/model/message.hpp"
#include "platform/cancel.hpp"
#include "platform/result.hpp"
#include "platform/runtime.hpp"
#include "platform/task.hpp"

namespace tavrin::app {
class App;
}

namespace tavrin::runtime {

// Where job tasks run; serve sets it once at start.
void use_executor(tavrin_platform::Executor ex);
// The executor set by use_executor; none before.
std::optional<tavrin_platform::Executor> job_executor();
// Runs the task of a job registered under `job_id`; without an executor the
// job is finished at once.
void spawn_registered(app::App& app, const std::string& job_id, tavrin_platform::Task<void> task, const char* what);

// The outcome indexes of a job's turn: a reply was posted, the bot stayed
// silent, or the turn failed or never ran.
inline constexpr int kSent = 0;
inline constexpr int kPass = 1;
inline constexpr int kError = 2;

// What the runtime asks of the turns above it; the entry installs it before
// any job starts.
struct TurnRunner {
  // Runs a local job's turn while the job's task holds the chat's lock and
  // gives its outcome index.
  std::function<tavrin_platform::Task<int>(std::shared_ptr<app::App>, model::Job, tavrin_platform::CancellationToken)>
      run;
  // Hands a user message just stored to the running turn of its chat.
  std::function<void(app::App&, const model::Message&)> hear;
};
void use_turn_runner(TurnRunner runner);

void start_turn(std::shared_ptr<app::App> app, model::Job job);
void spawn_local_job(std::shared_ptr<app::App> app, model::Job job, std::optional<std::string> consumed_blob);
void begin_job(app::App& app, const std::string& job_id, const std::string& chat_id, const std::string& bot_id,
               std::optional<std::string> routine_id, std::optional<std::string> runner_id,
               tavrin_platform::CancellationToken cancel);
void finish_job(app::App& app, const std::string& job_id);
tavrin_platform::Task<int> run_job_started(std::shared_ptr<app::App> app, model::Job job,
                                           tavrin_platform::CancellationToken cancel);
bool has_newer_user_message(app::App& app, const std::string& chat_id, const std::string& message_id);

model::Job user_turn_job(app::App& app, const std::string& chat_id, const std::string& bot_id,
                         const std::string& trigger_message_id);
model::Job command_job(app::App& app, const std::string& chat_id, const std::string& bot_id,
                       const std::string& trigger_message_id);

// Stores the user's message, steers a running turn and starts the answer.
tavrin_platform::Result<model::Message> send_user_message(std::shared_ptr<app::App> app, const std::string& chat_id,
                                                          const std::string& text,
                                                          std::optional<std::string> message_id,
                                                          std::vector<model::Attachment> attachments,
                                                          std::vector<std::string> mentions);

// Posts `text` as the user's first message to a new bot and starts the
// bot's turn with the template's setup, when there is one.
void greet_new_bot(std::shared_ptr<app::App> app, const std::string& chat_id, const std::string& bot_id,
                   const std::string& text, std::optional<model::TemplateSetup> setup);

}  // namespace tavrin::runtime
