// How a provider's requests name a thinking level: one table a provider,
// read by one function. The table holds the effort word for each level in
// the order of types::ThinkingLevel (Off first); an empty word means the
// request names no effort at that level.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.hpp"

namespace tavrin_agent::providers {

inline constexpr std::size_t kThinkingLevelCount = static_cast<std::size_t>(types::ThinkingLevel::Max) + 1;

using EffortTable = std::array<std::string_view, kThinkingLevelCount>;

// The word `table` gives `level`; nothing when it gives none.
std::optional<std::string> effort_for(const EffortTable& table, types::ThinkingLevel level);

}  // namespace tavrin_agent::providers
