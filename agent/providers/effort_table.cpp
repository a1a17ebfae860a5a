/*
 * Finds the effort word by using the level's enum value as the table index; an out-of-range value
 * reads as no effort.
 */
#include "agent/providers/effort_table.hpp"

namespace tavrin_agent::providers {

std::optional<std::string> effort_for(const EffortTable& table, types::ThinkingLevel level) {
  const std::size_t index = static_cast<std::size_t>(level);
  if (index >= table.size() || table[index].empty()) return std::nullopt;
  return std::string(table[index]);
}

}  // namespace tavrin_agent::providers
