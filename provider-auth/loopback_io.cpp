/*
 * Splits a text into its first line and a line into words, and compares ASCII text without regard
 * to case. The returned views point into the caller's text, so that text must outlive them.
 */
#include "provider-auth/loopback_io.hpp"

#include "platform/text.hpp"

namespace tavrin_provider_auth::loopback {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
}  // namespace

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  // A CR goes only when an LF followed it: "ab\r\n" gives "ab", while "ab\r" without an LF keeps
  // its CR.
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> words(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (tavrin_platform::text::ascii_lower(a[i]) != tavrin_platform::text::ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tavrin_provider_auth::loopback
