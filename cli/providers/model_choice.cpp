/*
 * Answers model questions from two sources: the provider kind table for built-in names, and the
 * agent's model catalogue for what a model can do. A kind missing from the table gives an empty
 * name rather than an error, and the lookups carry on with it. supports_vision falls back to
 * matching names when the catalogue has no entry.
 */
#include "cli/providers/model_choice.hpp"

#include <initializer_list>

#include "agent/models.hpp"
#include "cli/model/provider_kinds.hpp"
#include "platform/text.hpp"
#include "platform/unicode.hpp"

namespace tavrin::providers {

namespace {

bool contains_any(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles)
    if (text.find(n) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string_view default_model(std::string_view kind) {
  const auto* row = model::find_provider_kind(kind);
  return row ? row->default_model : "";
}

std::pair<std::string, ThinkingLevel> review_model(std::string_view kind) {
  const auto* row = model::find_provider_kind(kind);
  const std::string model(row ? row->review_model : "");
  const auto* info = tavrin_agent::models::find(kind, model);
  // Relies on the catalogue listing a model's levels from lowest to highest.
  const ThinkingLevel level = info && !info->thinking_levels.empty() ? info->thinking_levels.front() : ThinkingLevel::Off;
  return {model, level};
}

bool supports_vision(std::string_view kind, std::optional<std::string_view> model) {
  std::string name;
  if (model) name = std::string(tavrin_platform::unicode::trim(*model));
  if (name.empty()) name = std::string(default_model(kind));
  // A catalogue entry has the last word; the name rules below are reached only without one.
  if (const auto* info = tavrin_agent::models::find(kind, name)) return info->supports_images;
  const std::string lower = tavrin_platform::text::ascii_lower(name);
  if (model::is_kind(kind, "grok") || model::is_kind(kind, "chatgpt") || model::is_kind(kind, "anthropic")) return true;
  // Without a catalogue entry, " DeepSeek-VL2 " has been trimmed and lower-cased to "deepseek-vl2"
  // by now and matches "vl".
  if (model::is_kind(kind, "deepseek")) return contains_any(lower, {"vl", "vision"});
  if (model::is_kind(kind, "opencode") || model::is_kind(kind, "opencode-go")) {
    return contains_any(lower, {"claude", "gpt", "gemini", "grok", "kimi", "vision", "qwen", "glm"});
  }
  return false;
}

std::optional<ThinkingLevel> thinking_level(const model::Bot& bot) {
  if (!bot.thinking) return std::nullopt;
  auto level = tavrin_agent::types::thinking_level_from_str(*bot.thinking);
  if (!level) return std::nullopt;
  return *level;
}

}  // namespace tavrin::providers
