// The built-in catalogue of known models: limits, thinking levels, image
// support and prices, and the lookup every provider client does once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "agent/types.hpp"

namespace tavrin_agent::models {

enum class ThinkingStyle : std::uint8_t { Budget, Effort };

struct PriceTier {
  std::uint64_t above_tokens = 0;
  double input_price = 0;
  double output_price = 0;
  double cache_read_price = 0;
  double cache_write_price = 0;
};

struct ModelInfo {
  std::string_view provider;
  std::string_view id;
  std::string_view name;
  std::uint64_t context_window = 0;
  std::uint64_t max_output_tokens = 0;
  std::vector<types::ThinkingLevel> thinking_levels;  // ascending
  ThinkingStyle thinking_style = ThinkingStyle::Effort;
  bool supports_images = false;
  double input_price = 0;  // US dollars per million tokens
  double output_price = 0;
  double cache_read_price = 0;
  double cache_write_price = 0;
  std::vector<PriceTier> price_tiers;

  // Fills `usage.cost` from these prices (the tier prices when the prompt
  // is larger than a tier's threshold).
  void cost(types::Usage& usage) const;
};

// Every entry, in table order.
std::span<const ModelInfo> all();

// The entry of `model` for `provider`: an exact id, else the longest
// catalogue id that is a prefix of `model` followed by "-" (so a dated id
// finds its own entry, not a shorter sibling's); nullptr when none.
const ModelInfo* find(std::string_view provider, std::string_view model);

// `level` fitted to what a model offers: unchanged without an entry;
// nothing when the entry lists no levels; else the level itself when
// listed, the next listed level above it, or the highest listed level.
std::optional<types::ThinkingLevel> clamp_thinking(const ModelInfo* info, types::ThinkingLevel level);

}  // namespace tavrin_agent::models
