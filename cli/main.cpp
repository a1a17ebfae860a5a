#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "agent/login_shell.hpp"
#include "agent/providers/streaming.hpp"
#include "agent/tools/bash_session.hpp"
#include "cli/app/app.hpp"
#include "cli/app/names.hpp"
#include "cli/runtime/jobs.hpp"
#include "cli/runtime/remote_jobs.hpp"
#include "cli/commands/command_line.hpp"
#include "cli/commands/commands.hpp"
#include "cli/config/config.hpp"
#include "cli/marketplace/index.hpp"
#include "cli/plugin_store/operations.hpp"
#include "cli/routines/scheduler.hpp"
#include "cli/serve/app_backend.hpp"
#include "cli/serve/serve.hpp"
#include "cli/serve/subsystems.hpp"
#include "cli/shell/card_watch.hpp"
#include "cli/shell/sessions.hpp"
#include "cli/sync/task.hpp"
#include "cli/turns/turn_job.hpp"
#include "platform/http_client.hpp"
#include "platform/log.hpp"
#include "platform/mcp/stdio_transport.hpp"
#include "platform/memory.hpp"
#include "platform/runtime.hpp"
#include "platform/task_group.hpp"
#include "platform/tls_start.hpp"

namespace {

using tavrin_platform::Result;
using tavrin_platform::Task;

tavrin_platform::Task<void> capture_login_shell() { (void)co_await tavrin_agent::login_shell::environment(); }

// Cancels and awaits what the App and the providers left running, then
// awaits the exit of the plugin servers closed on the way, each group
// within the bound; false when something did not end in time.
Task<bool> end_work(tavrin::app::App& app) {
  const bool app_ended = co_await app.stop_work(tavrin::serve::kStopBound);
  const bool streams_ended = co_await tavrin_agent::providers::stream_tasks().stop(tavrin::serve::kStopBound);
  const bool servers_gone = co_await tavrin_platform::mcp::server_exits().join(tavrin::serve::kStopBound);
  const bool capture_ended = co_await tavrin_agent::login_shell::capture_tasks().stop(tavrin::serve::kStopBound);
  co_return app_ended && streams_ended && servers_gone && capture_ended;
}

// The serve sequence: everything a request may rely on is in place before
// the listener exists; the long-lived tasks start just before it.
Task<Result<void>> serve(std::shared_ptr<tavrin::app::App> app, const tavrin::command_line::Serve& command,
                         std::function<void()> listening) {
  tavrin::app::prime_names(*app);
  const tavrin_platform::Executor ex = co_await boost::asio::this_coro::executor;
  tavrin::runtime::use_executor(ex);
  tavrin::runtime::use_turn_runner(tavrin::turns::turn_runner());
  tavrin::runtime::resume_sent_jobs(app);
  // Cards an earlier process left live are closed before the listener
  // exists, so that no client is ever shown one running. Done here on the
  // store: a few rows, where a job on the blocking pool would first start
  // all of the pool's threads.
  try {
    tavrin::shell::close_stale_rows(*app);
  } catch (const std::exception& e) {
    tavrin_platform::log::warn("tavrin::shell", "closing stale command cards", {{"error", e.what()}});
  }
  // Installed marketplace plugins follow the presets of this build, with no
  // fetch before the server is up; the built-in index is read only when
  // some plugin came from it (its parse is a good part of a bare start).
  if (tavrin::plugins::any_from_marketplace(*app)) {
    const auto settings = app->settings();
    (void)tavrin::plugins::refresh_installed(*app,
                                             tavrin::marketplace::bundled(settings.github_client_id.value_or("")).plugins);
  }
  auto& tasks = app->tasks();
  tasks.spawn(ex, capture_login_shell(), "login-shell capture");
  tasks.spawn(ex, tavrin::sync::run(app), "sync task");
  tasks.spawn(ex, tavrin::routines::run(app), "routine scheduler");
  tasks.spawn(ex, tavrin::app::keep_saving(app, tasks.token()), "saving retries");
  tavrin::serve::ServeOptions options;
  options.parent_pid = command.parent_pid;
  options.ready = command.ready_stdout;
  options.port = app->config().port;
  options.listening = std::move(listening);
  auto stop_sessions = [app] { tavrin::shell::sessions(*app).shutdown(*app); };
  // A weak reference: the watchers live until the runtime goes, the App
  // not longer than its last task. Every way out tries once more to save
  // what a failed write left owed, after the tasks that change it ended.
  auto stop_work = [weak = std::weak_ptr<tavrin::app::App>(app)]() -> Task<bool> {
    auto app = weak.lock();
    if (!app) co_return true;
    const bool ended = co_await end_work(*app);
    app->save_before_exit();
    co_return ended;
  };
  auto backend = std::make_shared<tavrin::serve::AppBackend>(app);
  auto serving = tavrin::serve::run(std::move(backend), options, stop_sessions, stop_work);
  co_return co_await std::move(serving);
}

// The commands a person runs at a terminal; each runs once, then the
// process exits.
Task<Result<void>> one_shot(std::shared_ptr<tavrin::app::App> app, tavrin::command_line::Command command) {
  namespace cl = tavrin::command_line;
  namespace commands = tavrin::commands;
  if (auto* c = std::get_if<cl::IdentityNew>(&command)) co_return co_await commands::identity_new(app, *c);
  if (auto* c = std::get_if<cl::IdentityRestore>(&command)) co_return co_await commands::identity_restore(app, *c);
  if (std::holds_alternative<cl::IdentityShow>(command)) co_return commands::identity_show(*app);
  if (auto* c = std::get_if<cl::Pair>(&command)) co_return co_await commands::pair(app, *c);
  if (auto* c = std::get_if<cl::ProviderSet>(&command)) co_return co_await commands::provider_set(app, *c);
  if (auto* c = std::get_if<cl::ProviderRemove>(&command)) co_return co_await commands::provider_remove(app, *c);
  if (std::holds_alternative<cl::ProviderList>(command)) co_return commands::provider_list(*app);
  if (std::holds_alternative<cl::Status>(command)) co_return commands::status(*app);
  if (std::holds_alternative<cl::Doctor>(command)) co_return co_await commands::doctor(app);
  co_return tavrin_platform::make_error("unknown command");
}

// `listening` runs once a serving process listens.
Task<Result<void>> main_task(tavrin::command_line::Cli cli, std::function<void()> listening) {
  auto config = tavrin::config::Config::load(cli.home, cli.port);
  const auto command = cli.command.value_or(tavrin::command_line::Serve{});
  const auto* serve_command = std::get_if<tavrin::command_line::Serve>(&command);
  // A serving process holds the data directory for itself; one-shot
  // commands may run beside it.
  auto app = tavrin::app::App::load(std::move(config), {.exclusive = serve_command != nullptr,
                                                         .installers = tavrin::serve::subsystems()});
  if (!app) co_return app.error();
  Result<void> result = tavrin_platform::make_error("not run");
  if (serve_command) {
    result = co_await serve(*app, *serve_command, std::move(listening));
  } else {
    result = co_await one_shot(*app, command);
  }
  // What the command left running ends before the App and the runtime go,
  // and no command it started outlives the process.
  (void)co_await end_work(**app);
  (void)(*app)->save_before_exit();
  tavrin_agent::tools::bash_session::kill_every_group();
  co_return result;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or peer is an error to report, not a reason
  // to die (child processes start with the default action again).
  std::signal(SIGPIPE, SIG_IGN);
  tavrin_platform::memory::limit_arenas();
  tavrin_platform::log::init();
  auto parsed = tavrin::command_line::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.cli) return parsed.exit_code;
  // The App's first HTTP client waits for the TLS library's start; begun
  // now, it runs beside the threads' start and the store's opening.
  tavrin_platform::http::begin_tls_start();
  Result<void> result = tavrin_platform::make_error("not run");
  {
    // A serving process starts with two threads, one for the start-up and
    // one for what it starts beside it (the login shell's capture), and any
    // others (none with the runtime's default of two) once it listens, so
    // that the readiness line does not wait for threads nothing before it
    // needs. One-shot commands start them all.
    const bool serving = !parsed.cli->command || std::holds_alternative<tavrin::command_line::Serve>(*parsed.cli->command);
    tavrin_platform::Runtime runtime(0, serving ? 2 : 0);
    result = runtime.block_on(main_task(std::move(*parsed.cli), [&runtime] { runtime.start_all(); }));
    runtime.shutdown();
    // A detached request still in flight (a plugin's session end) is woken
    // into the stopped runtime and dropped with it.
    tavrin_platform::http::shutdown_all();
  }
  // A load that failed before any client leaves the start to finish first.
  tavrin_platform::http::await_tls_start();
  // A serving process stopped by a signal ends by it, now that the App
  // and its store are closed.
  tavrin::serve::end_by_received_signal();
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.message().c_str());
    return 1;
  }
  return 0;
}
