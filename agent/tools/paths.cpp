/*
 * Works on the text of a path argument alone: white space is trimmed, a leading tilde is replaced,
 * and a result that is still relative is put behind cwd.
 */
#include "agent/tools/paths.hpp"

#include "agent/unicode.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tavrin_agent::tools {
namespace {

std::string join(std::string a, std::string_view b) {
  if (!a.empty() && a.back() != '/') a.push_back('/');
  a.append(b);
  return a;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) { return unicode::trim(text); }

std::filesystem::path resolve_to_cwd(std::string_view path, const std::filesystem::path& cwd) {
  auto trimmed = trim_unicode_space(path);
  std::string expanded;
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    std::string base = home ? std::string(home) : cwd.string();
    // With HOME set to "/home/u", "~/a" is stripped to "a" and becomes "/home/u/a". The slashes
    // must go too, or join would double them.
    auto rest = trimmed;
    while (!rest.empty() && rest.front() == '~') rest.remove_prefix(1);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    expanded = join(std::move(base), rest);
  } else {
    expanded = std::string(trimmed);
  }
  if (expanded.starts_with('/')) return std::filesystem::path(expanded);
  return std::filesystem::path(join(cwd.string(), expanded));
}

}  // namespace tavrin_agent::tools
