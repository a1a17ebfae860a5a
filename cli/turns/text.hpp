// Small text helpers of the turn engine: card labels, one-line excerpts,
// the PASS answer and where a streaming reply may be published.
#pragma once

#include "cli/turns/labels.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/types.hpp"

namespace tavrin::turns {

// The text up to its first line feed, trimmed; none when that is empty.
// Longer than `n` characters: the first `n` and "…".
std::optional<std::string> first_line(std::string_view text, std::size_t n);
// How a tool is named on its card.
std::string tool_label(const std::string& name);
// Whether the letters and digits of the text spell exactly "pass".
bool is_pass(std::string_view text);
// Where the streaming part may be published up to, given the published
// offset and the time since the reply started or was last published.
std::optional<std::size_t> chunk_boundary(std::string_view part, std::size_t published,
                                          std::chrono::steady_clock::duration elapsed);
// A user message with one text part at the given time in milliseconds.
tavrin_agent::types::AgentMessage user(std::string text, std::uint64_t at_ms);

}  // namespace tavrin::turns
