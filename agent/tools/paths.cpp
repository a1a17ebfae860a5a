#include "agent/tools/paths.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tavrin_agent::tools {
namespace {

bool is_unicode_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the character starting at `i`; 0xFFFFFFFF for an invalid one.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) {
    len = 1;
    return 0xFFFFFFFF;
  }
  std::uint32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFFFFFF;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  len = n;
  return c;
}

std::string join(std::string a, std::string_view b) {
  if (!a.empty() && a.back() != '/') a.push_back('/');
  a.append(b);
  return a;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  // Leading side.
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t len = 1;
    if (!is_unicode_space(decode_at(text, i, len))) break;
    i += len;
  }
  text.remove_prefix(i);
  // Trailing side: find the start of each last character.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
      --start;
    std::size_t len = 1;
    auto c = decode_at(text, start, len);
    if (start + len != text.size() || !is_unicode_space(c)) break;
    text.remove_suffix(len);
  }
  return text;
}

std::filesystem::path resolve_to_cwd(std::string_view path, const std::filesystem::path& cwd) {
  auto trimmed = trim_unicode_space(path);
  std::string expanded;
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    std::string base = home ? std::string(home) : cwd.string();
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
