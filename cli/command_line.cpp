/*
 * Reads the program's arguments with CLI11 and hands back either the settings found or the status
 * to exit with. parse builds a new parser on each call, whose options write into its local
 * variables, then copies into Cli only the ones that were given. Help, version and parse errors
 * reach it as exceptions and leave as a Parsed without a Cli.
 */
#include "cli/command_line.hpp"

#include <algorithm>
#include <iostream>

#include <CLI/CLI.hpp>

namespace tavrin::command_line {

namespace {
// Numbers in plain decimal only: CLI11 alone would also take "0x1F",
// octal "017" and "-4294967295".
const CLI::Validator& decimal() {
  static const CLI::Validator v(
      [](std::string& text) -> std::string {
        // The check sees the raw text before CLI11 converts it, so "-1" and "0x1F" stop here, as
        // does empty text. Size is left to the conversion: 70000 passes as digits but does not fit
        // the port's uint16_t.
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return {};
        return "not a decimal number: " + text;
      },
      "", "decimal");
  return v;
}
}  // namespace

Parsed parse(const std::vector<std::string>& args) {
  CLI::App app("Tavrin CLI: identity, local API, agent loop, relay sync", "tavrin");
  app.set_version_flag("-V,--version", "tavrin 0.1.7");
  app.require_subcommand(0, 1);

  Cli cli;
  std::string home;
  std::uint16_t port = 0;
  auto* home_opt = app.add_option("--home", home, "Data directory (default ~/.tavrin).")
                       ->option_text("HOME")
                       ->envname("TAVRIN_HOME");
  auto* port_opt = app.add_option("--port", port, "Local websocket port for the app.")
                       ->option_text("PORT")
                       ->check(decimal())
                       ->envname("TAVRIN_PORT");

  auto* serve = app.add_subcommand("serve", "Run the local API the app connects to (default).");
  std::uint32_t parent_pid = 0;
  bool ready = false;
  auto* parent_opt = serve->add_option("--parent-pid", parent_pid,
                                       "Exit when this process is gone. The app passes its own pid so a killed app "
                                       "never leaves a stale CLI holding the port.")
                         ->option_text("PARENT_PID")
                         ->check(decimal());
  serve->add_flag("--ready-stdout", ready,
                  "Write a JSON readiness message to stdout once the local server is listening.");

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests derive from CLI::ParseError too, so their handlers must stay ahead
    // of the general one, or they would end with status 2.
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForAllHelp& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return Parsed{std::nullopt, 2};
  }

  // An option also counts as given when its variable supplied it. Testing the option rather than
  // the number keeps port 0 apart from no port.
  if (*home_opt) cli.home = home;
  if (*port_opt) cli.port = port;
  if (*serve) {
    Serve command;
    if (*parent_opt) command.parent_pid = parent_pid;
    command.ready_stdout = ready;
    cli.command = command;
  }
  return Parsed{std::move(cli), 0};
}

}  // namespace tavrin::command_line
