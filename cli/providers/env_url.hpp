// URL settings from the environment and the default API roots of the
// API-key provider kinds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavrin::providers {

inline constexpr std::string_view kDefaultDeepSeekRoot = "https://api.deepseek.com";
inline constexpr std::string_view kDefaultAnthropicRoot = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultOpenCodeZenRoot = "https://opencode.ai/zen";
inline constexpr std::string_view kDefaultOpenCodeGoRoot = "https://opencode.ai/zen/go";

// The variable's value with every trailing "/" removed; none when it is
// unset, not UTF-8, or blank once trimmed. Blanks around the value stay
// (so a trailing blank also keeps the slashes before it).
std::optional<std::string> env_url(const char* name);

// A variable's value unchanged; none when unset or not UTF-8.
std::optional<std::string> env_text(const char* name);

// TAVRIN_DEEPSEEK_BASE_URL, else the default DeepSeek root.
std::string deepseek_base_url();
// TAVRIN_ANTHROPIC_BASE_URL, else the default Anthropic root.
std::string anthropic_base_url();

}  // namespace tavrin::providers
