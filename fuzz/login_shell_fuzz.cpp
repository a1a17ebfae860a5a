// The capture of the user's login shell's environment (NUL-separated
// name=value records): each pair kept has a name without "=", the pairs
// written back as records read the same, and the final list ends with one
// search path of distinct, non-empty folders.
#include <algorithm>
#include <string>

#include "agent/login_shell.hpp"
#include "fuzz_support.hpp"

namespace login_shell = tavrin_agent::login_shell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto captured = login_shell::parse(tavrin_fuzz::text_of(data, size));
  if (captured) {
    std::string written;
    for (const auto& [name, value] : *captured) {
      tavrin_fuzz::require(!name.empty() && name.find('=') == std::string::npos && name.find('\0') == std::string::npos &&
                               value.find('\0') == std::string::npos,
                           "a pair's name is a name and neither part holds a NUL");
      written += name + "=" + value;
      written.push_back('\0');
    }
    tavrin_fuzz::require(login_shell::parse(written) == captured, "the pairs written back read the same");
  }
  const auto env = login_shell::child_environment(captured, "/usr/bin:/opt/x::/usr/bin", "/h");
  tavrin_fuzz::require(!env.empty() && env.back().first == "PATH", "the list ends with the search path");
  std::vector<std::string_view> dirs;
  std::string_view path = env.back().second;
  for (std::size_t start = 0;;) {
    const auto colon = path.find(':', start);
    const auto dir = path.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    tavrin_fuzz::require(!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end(),
                         "the search path's folders are distinct and not empty");
    dirs.push_back(dir);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  return 0;
}
