// The command line of `tavrin`: the global options --home and --port (with
// TAVRIN_HOME and TAVRIN_PORT behind them) and the command; none means
// `serve`.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavrin::command_line {

// The provider kinds, in the order the command line lists them: the first
// four take an API key, the last two a browser sign-in.
inline constexpr std::array<std::string_view, 6> kProviderKinds = {"deepseek",    "anthropic", "opencode",
                                                                   "opencode-go", "chatgpt",   "grok"};

struct Serve {
  std::optional<std::uint32_t> parent_pid;
  bool ready_stdout = false;
};

struct IdentityNew {
  std::optional<std::string> name;
};
struct IdentityRestore {
  std::vector<std::string> phrase;
  std::optional<std::string> name;
};
struct IdentityShow {};

struct Pair {
  std::optional<std::string> pairing_string;
  std::optional<std::string> name;
};

struct ProviderSet {
  std::string kind;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
};
struct ProviderRemove {
  std::string kind;
};
struct ProviderList {};

struct Status {};
struct Doctor {};

using Command = std::variant<Serve, IdentityNew, IdentityRestore, IdentityShow, Pair, ProviderSet, ProviderRemove,
                             ProviderList, Status, Doctor>;

struct Cli {
  std::optional<std::filesystem::path> home;
  std::optional<std::uint16_t> port;
  std::optional<Command> command;
};

// What parsing came to: the command line, or the status to exit with at
// once (0 after help or the version, 2 after a command-line error, whose
// message and usage went to standard error).
struct Parsed {
  std::optional<Cli> cli;
  int exit_code = 0;
};

// `args` without the program name.
Parsed parse(const std::vector<std::string>& args);

}  // namespace tavrin::command_line
