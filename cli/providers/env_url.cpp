/*
 * Reads settings from environment variables, with env_url building on env_text and the two base
 * URL functions adding a default where env_url gives none.
 */
#include "cli/providers/env_url.hpp"

#include <cstdlib>

#include "platform/unicode.hpp"

namespace tavrin::providers {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer getenv
  // returned.
  std::string text(value);
  if (!tavrin_platform::unicode::is_valid_utf8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> env_url(const char* name) {
  auto text = env_text(name);
  if (!text || tavrin_platform::unicode::trim(*text).empty()) return std::nullopt;
  while (!text->empty() && text->back() == '/') text->pop_back();
  return text;
}

std::string deepseek_base_url() {
  return env_url("TAVRIN_DEEPSEEK_BASE_URL").value_or(std::string(kDefaultDeepSeekRoot));
}

std::string anthropic_base_url() {
  return env_url("TAVRIN_ANTHROPIC_BASE_URL").value_or(std::string(kDefaultAnthropicRoot));
}

}  // namespace tavrin::providers
