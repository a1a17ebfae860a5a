#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/command_line.hpp"
#include "cli/config.hpp"
#include "cli/serve/serve.hpp"
#include "cli/serve/stand_in_app.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

namespace {

using tavrin_platform::Result;
using tavrin_platform::Task;

// Live command sessions are stopped here once their registry exists.
void stop_live_sessions() {}

Task<Result<void>> main_task(tavrin::command_line::Cli cli) {
  auto config = tavrin::config::Config::load(cli.home, cli.port);
  auto app = tavrin::serve::StandInApp::load(std::move(config));
  if (!app) co_return app.error();
  const auto command = cli.command.value_or(tavrin::command_line::Serve{});
  const auto& serve = std::get<tavrin::command_line::Serve>(command);
  tavrin::serve::ServeOptions options;
  options.parent_pid = serve.parent_pid;
  options.ready = serve.ready_stdout;
  options.port = (*app)->config().port;
  co_return co_await tavrin::serve::run(*app, options, stop_live_sessions);
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output or peer is an error to report, not a reason
  // to die (child processes start with the default action again).
  std::signal(SIGPIPE, SIG_IGN);
  tavrin_platform::log::init();
  auto parsed = tavrin::command_line::parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed.cli) return parsed.exit_code;
  Result<void> result = tavrin_platform::make_error("not run");
  {
    tavrin_platform::Runtime runtime;
    result = runtime.block_on(main_task(std::move(*parsed.cli)));
    runtime.shutdown();
  }
  if (!result) {
    std::fprintf(stderr, "Error: %s\n", result.message().c_str());
    return 1;
  }
  return 0;
}
