/*
 * Turns the arguments into a typed command with its options, or into an exit status once a message
 * has been printed. parse declares the commands on a CLI11 parser bound to local variables, checks
 * the text for UTF-8, runs the parser and then fills a Cli from what was given. Numbers stay text
 * until the parser has succeeded and are range-checked afterwards. The helpers mostly serve the
 * error messages: they walk the tree of commands to find how far the parse got and which words it
 * could not place.
 */
#include "cli/commands/command_line.hpp"

#include <cstdlib>
#include <iostream>

#include <CLI/CLI.hpp>

#include "platform/unicode.hpp"

namespace tavrin::command_line {

namespace {

// A number in plain decimal (no sign, base prefix or octal reading of a
// leading zero) no larger than `max`; none for anything else.
std::optional<std::uint64_t> decimal_up_to(const std::string& text, std::uint64_t max) {
  // Without this, empty text would skip the loop and come out as 0.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With a max of 65535, "65536" reaches value 6553 and
    // digit 6; (65535 - 6) / 10 is 6552, so it is refused, while a last digit 5 gives 6553 and
    // passes. `max` must be at least 9, or the subtraction could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Whether `name` ("--port") was typed among `args`, alone or as "--port=".
bool typed(const std::vector<std::string>& args, const std::string& name) {
  // The "=" in the prefix keeps a longer name such as "--ports" from counting as "--port".
  for (const auto& a : args)
    if (a == name || a.starts_with(name + "=")) return true;
  return false;
}

// An option that takes a value, with the name its value goes by.
struct ValueOption {
  // Points into the parser that parse holds, so it must not outlive that parser.
  const CLI::Option* option;
  std::string value_name;
};

// Meant for counts above one, as its caller ensures: 2 gives "twice", 3 gives "3 times".
std::string times(std::size_t n) { return n == 2 ? "twice" : std::to_string(n) + " times"; }

std::string joined(const std::vector<std::string>& words, const std::string& separator) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : separator) + w;
  return out;
}

// The names of an app's commands, in the order they were declared.
std::vector<std::string> command_names(const CLI::App& app) {
  std::vector<std::string> names;
  // The filter that accepts everything matters: called without one, get_subcommands returns only
  // the commands that were parsed, not those declared.
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; })) names.push_back(sub->get_name());
  return names;
}

// The words of the command line an app was reached by ("tavrin provider set").
std::string typed_as(const CLI::App& app) {
  // Builds the words from the inside out: "set", then "provider set", then "tavrin provider set",
  // stopping at the root, which has no parent.
  std::string words = app.get_name();
  for (const CLI::App* up = app.get_parent(); up; up = up->get_parent()) words = up->get_name() + " " + words;
  return words;
}

// The deepest command the parse reached.
const CLI::App& reached(const CLI::App& app) {
  // CLI11 marks a command as parsed when it enters it, so this also works after an error inside
  // that command. The result is a reference into the tree, which lets the caller tell commands
  // apart by address.
  for (const auto* sub : app.get_subcommands([](const CLI::App*) { return true; }))
    if (sub->parsed()) return reached(*sub);
  return app;
}

// The first argument, or value of a variable the parser reads, that is not
// valid UTF-8, described; none when all are.
std::optional<std::string> not_utf8(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!tavrin_platform::unicode::is_valid_utf8(args[i])) {
      // Positions count from 1 and leave out the program name.
      return "argument " + std::to_string(i + 1) + " " + tavrin_platform::unicode::quoted(args[i]);
    }
  }
  // These names must match the envname calls in parse. A variable is checked even when its option
  // was typed, and an unset one is skipped.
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
  // The parser keeps references to this and the other bound locals, so they have to live until the
  // parse is done and the Cli is filled.
  std::string home;
  // Numbers are taken as text and read below, so that a bad one is told in
  // this program's words.
  std::string port;
  auto* home_opt = app.add_option("--home", home, "Data directory (default ~/.tavrin).")
                       ->option_text("HOME")
                       ->envname("TAVRIN_HOME");
  auto* port_opt =
      app.add_option("--port", port, "Local websocket port for the app.")->option_text("PORT")->envname("TAVRIN_PORT");

  auto* serve = app.add_subcommand("serve", "Run the local API the app connects to (default).");
  std::string parent_pid;
  bool ready = false;
  auto* parent_opt = serve->add_option("--parent-pid", parent_pid,
                                       "Exit when this process is gone. The app passes its own pid so a killed app "
                                       "never leaves a stale CLI holding the port.")
                         ->option_text("PARENT_PID");
  serve->add_flag("--ready-stdout", ready,
                  "Write a JSON readiness message to stdout once the local server is listening.");

  auto* identity = app.add_subcommand("identity", "Manage this identity.");
  // Exactly one subcommand is needed, so a bare "tavrin identity" raises a RequiredError, which is
  // worded below.
  identity->require_subcommand(1, 1);
  auto* identity_new =
      identity->add_subcommand("new", "Create a new identity on this Device and print the backup phrase.");
  std::string new_name;
  auto* new_name_opt = identity_new->add_option("--name", new_name)->option_text("NAME");
  auto* identity_restore = identity->add_subcommand("restore", "Restore from a backup phrase. Needs a relay.");
  std::vector<std::string> phrase;
  // Takes any number of words, including none. They are passed on as the shell split them, so a
  // quoted phrase arrives as one element.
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
  // Only the presence of a kind is enforced here; its text goes into the command as typed, without
  // a comparison with kProviderKinds.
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

  // Lists the named options that take a value, for the wording of mismatches. One left out here
  // would fall back to CLI11's own text.
  const std::vector<ValueOption> value_options = {
      {home_opt, "HOME"},         {port_opt, "PORT"},          {parent_opt, "PARENT_PID"}, {new_name_opt, "NAME"},
      {restore_name_opt, "NAME"}, {pair_name_opt, "NAME"}, {base_url_opt, "BASE_URL"}};
  std::string kinds;
  for (auto k : kProviderKinds) kinds += (kinds.empty() ? "" : ", ") + std::string(k);
  // The parser's own complaints, in the words the rest of the program uses.
  const auto worded = [&](const CLI::ParseError& e) -> std::string {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
      // Repetition is looked for first, since CLI11 reports both a repeated option and a missing
      // value as an ArgumentMismatch.
      for (const auto& o : value_options)
        if (o.option->count() > 1) return o.option->get_name() + " was given " + times(o.option->count());
      // CLI11 starts this message with the option's name and a colon. Three options share the name
      // "--name", but they share the value name too, so whichever matches first gives the same
      // text.
      const std::string name = what.substr(0, what.find(':'));
      for (const auto& o : value_options)
        if (o.option->get_name() == name) return name + " needs a value: `" + name + " " + o.value_name + "`";
      return what;
    }
    const CLI::App& at = reached(app);
    const auto extras = app.remaining(true);
    // An unknown option is named ahead of the other complaints: "--foo=1" is reported as "--foo".
    // A lone "-" counts as an ordinary argument.
    for (const auto& extra : extras)
      if (extra.size() > 1 && extra.front() == '-') return "Unknown option " + extra.substr(0, extra.find('='));
    if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
      // If the parse never left the root, the first stray word was meant as a command: "tavrin
      // srve" gives "Unknown command srve" and the list of commands.
      if (&at == &app && !extras.empty())
        return "Unknown command " + extras.front() + ". Use one of: " + joined(command_names(app), ", ");
      // CLI11's own text lists the extras last to first; they are named
      // here in the order they were given.
      return std::string(extras.size() > 1 ? "The following arguments were not expected: "
                                           : "The following argument was not expected: ") +
             joined(extras, " ");
    }
    if (dynamic_cast<const CLI::RequiredError*>(&e)) {
      // A stray word here is a mistyped subcommand, as in "tavrin identity foo"; with no stray
      // word the subcommand was left out.
      if (&at == identity || &at == provider) {
        const std::string choices = joined(command_names(at), ", ");
        if (!extras.empty()) return "Unknown " + at.get_name() + " command " + extras.front() + ". Use one of: " + choices;
        return "`" + typed_as(at) + "` needs one of: " + choices;
      }
      // KIND is the only required argument of these two commands, so nothing else can be what is
      // missing.
      if (&at == provider_set || &at == provider_remove)
        return "`" + typed_as(at) + "` needs the provider: one of " + kinds;
    }
    return what;
  };

  // CLI11 takes the arguments last to first.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    // Thrown inside the try so that it ends like any parser error. Nothing has been parsed yet, so
    // worded finds no command and no extras and returns this text unchanged.
    if (auto bad = not_utf8(args)) throw CLI::ValidationError(*bad, "not valid UTF-8");
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForAllHelp& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::CallForVersion& e) {
    return Parsed{std::nullopt, app.exit(e)};
  } catch (const CLI::ParseError& e) {
    // The reworded text is wrapped in a new error so that CLI11 still does the printing.
    app.exit(CLI::ParseError(worded(e), 2));
    return Parsed{std::nullopt, 2};
  }
  const auto number_error = [&](const std::string& text) {
    app.exit(CLI::ParseError(text, 2));
    return Parsed{std::nullopt, 2};
  };

  if (*home_opt) cli.home = home;
  if (*port_opt) {
    const auto value = decimal_up_to(port, 65535);
    // The port may come from the option or its variable, so the message names the one the user has
    // to correct.
    if (!value) return number_error((typed(args, "--port") ? "--port" : "TAVRIN_PORT") + std::string(" must be a number from 0 to 65535"));
    // The limit above makes this narrowing lossless.
    cli.port = static_cast<std::uint16_t>(*value);
  }
  // At most one branch can match, because each level of the tree accepts a single command. With
  // none, cli.command stays empty.
  if (*serve) {
    Serve command;
    if (*parent_opt) {
      const auto value = decimal_up_to(parent_pid, 4294967295u);
      // This option has no variable behind it, so the message can name it outright.
      if (!value) return number_error("--parent-pid must be a number from 0 to 4294967295");
      command.parent_pid = static_cast<std::uint32_t>(*value);
    }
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
    // An omitted key stays nullopt, which keeps it distinct from a given one; nothing is read from
    // stdin here.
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
