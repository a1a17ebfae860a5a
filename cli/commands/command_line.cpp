#include "cli/commands/command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/unicode.hpp"

namespace tavrin::command_line {

namespace {
// Numbers in plain decimal only: CLI11 alone would also take "0x1F",
// octal "017" and "-4294967295".
const CLI::Validator& decimal() {
  static const CLI::Validator v(
      [](std::string& text) -> std::string {
        if (!text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
          return {};
        return "not a decimal number: " + text;
      },
      "", "decimal");
  return v;
}
// The first argument, or value of a variable the parser reads, that is not
// valid UTF-8, described; none when all are.
std::optional<std::string> not_utf8(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!tavrin_platform::unicode::is_valid_utf8(args[i])) {
      return "argument " + std::to_string(i + 1) + " " + tavrin_platform::unicode::quoted(args[i]);
    }
  }
  for (const char* name : {"TAVRIN_HOME", "TAVRIN_PORT"}) {
    const char* value = std::getenv(name);
    if (value && !tavrin_platform::unicode::is_valid_utf8(value)) return std::string(name);
  }
  return std::nullopt;
}

}  // namespace

Parsed parse(const std::vector<std::string>& args) {
  CLI::App app("Tavrin CLI: identity, local API, agent loop, relay sync", "tavrin");
  app.set_version_flag("-V,--version", "tavrin 0.1.7");
  app.require_subcommand(0, 1);
  // The global options may follow the command too ("tavrin serve --port 0"):
  // what a command does not know passes up to the program's options. Set
  // before the commands are added, which take it over.
  app.fallthrough();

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

  auto* identity = app.add_subcommand("identity", "Manage this identity.");
  identity->require_subcommand(1, 1);
  auto* identity_new =
      identity->add_subcommand("new", "Create a new identity on this Device and print the backup phrase.");
  std::string new_name;
  auto* new_name_opt = identity_new->add_option("--name", new_name)->option_text("NAME");
  auto* identity_restore = identity->add_subcommand("restore", "Restore from a backup phrase. Needs a relay.");
  std::vector<std::string> phrase;
  identity_restore->add_option("PHRASE", phrase)->expected(0, -1);
  std::string restore_name;
  auto* restore_name_opt = identity_restore->add_option("--name", restore_name)->option_text("NAME");
  auto* identity_show = identity->add_subcommand("show", "Print the identity id and public keys.");

  auto* pair = app.add_subcommand("pair", "Pair another Device.");
  std::string pairing_string;
  auto* pairing_opt = pair->add_option(
      "PAIRING_STRING", pairing_string,
      "A pairing string from the Device that holds the identity. Omit to create one here.");
  std::string pair_name;
  auto* pair_name_opt =
      pair->add_option("--name", pair_name, "Name for this Device when joining.")->option_text("NAME");

  auto* provider = app.add_subcommand("provider", "Manage the account's provider credentials.");
  provider->require_subcommand(1, 1);
  auto* provider_set = provider->add_subcommand(
      "set",
      "Connect a provider: an API key for deepseek, anthropic, opencode, and opencode-go; a browser sign-in for "
      "chatgpt and grok.");
  std::string set_kind;
  provider_set->add_option("KIND", set_kind, "deepseek, anthropic, opencode, opencode-go, chatgpt, or grok.")
      ->required();
  std::string api_key;
  auto* api_key_opt = provider_set->add_option(
      "API_KEY", api_key, "The API key. Omit to read it from stdin, which keeps it out of the shell history.");
  std::string base_url;
  auto* base_url_opt =
      provider_set
          ->add_option("--base-url", base_url,
                       "The API root to call instead of the provider's own: a proxy or a compatible server.")
          ->option_text("BASE_URL");
  auto* provider_remove = provider->add_subcommand("remove", "Disconnect a provider on every Device.");
  std::string remove_kind;
  provider_remove->add_option("KIND", remove_kind)->required();
  auto* provider_list = provider->add_subcommand("list", "List the providers and what is connected.");

  auto* status = app.add_subcommand("status", "Show identity, Devices, bots, and relay state.");
  auto* doctor = app.add_subcommand("doctor", "Check the local setup.");

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    if (auto bad = not_utf8(args)) throw CLI::ValidationError(*bad, "not valid UTF-8");
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForAllHelp& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::ExtrasError&) {
    // CLI11's own text lists the extras last to first; they are named
    // here in the order they were given.
    std::string listed;
    const auto extras = app.remaining(true);
    for (const auto& extra : extras) listed += (listed.empty() ? "" : " ") + extra;
    app.exit(CLI::ExtrasError(std::string(extras.size() > 1 ? "The following arguments were not expected: "
                                                              : "The following argument was not expected: ") +
                                  listed,
                              static_cast<int>(CLI::ExitCodes::ExtrasError)));
    return Parsed{std::nullopt, 2};
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return Parsed{std::nullopt, 2};
  }

  if (*home_opt) cli.home = home;
  if (*port_opt) cli.port = port;
  if (*serve) {
    Serve command;
    if (*parent_opt) command.parent_pid = parent_pid;
    command.ready_stdout = ready;
    cli.command = command;
  } else if (*identity_new) {
    IdentityNew command;
    if (*new_name_opt) command.name = new_name;
    cli.command = command;
  } else if (*identity_restore) {
    IdentityRestore command;
    command.phrase = phrase;
    if (*restore_name_opt) command.name = restore_name;
    cli.command = command;
  } else if (*identity_show) {
    cli.command = IdentityShow{};
  } else if (*pair) {
    Pair command;
    if (*pairing_opt) command.pairing_string = pairing_string;
    if (*pair_name_opt) command.name = pair_name;
    cli.command = command;
  } else if (*provider_set) {
    ProviderSet command;
    command.kind = set_kind;
    if (*api_key_opt) command.api_key = api_key;
    if (*base_url_opt) command.base_url = base_url;
    cli.command = command;
  } else if (*provider_remove) {
    cli.command = ProviderRemove{remove_kind};
  } else if (*provider_list) {
    cli.command = ProviderList{};
  } else if (*status) {
    cli.command = Status{};
  } else if (*doctor) {
    cli.command = Doctor{};
  }
  return Parsed{std::move(cli), 0};
}

}  // namespace tavrin::command_line
