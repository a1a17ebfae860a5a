// Makes a conversation written by any mix of models acceptable to the one
// model a request goes to: images the model cannot read become
// placeholders, other models' reasoning and private blocks become text or
// go, tool-call ids can be rewritten, failed replies are left out and every
// tool call gets an answer. The input is only read.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/types.hpp"

namespace tavrin_agent::transform {

struct TransformTarget {
  std::string provider;
  std::string model;
  // Rewrites a tool-call id another model produced; absent: never rewrite.
  std::function<std::string(std::string_view)> normalize_tool_call_id;
  bool supports_images = true;
};

inline constexpr std::string_view kUserImagePlaceholder = "(image omitted: model does not support images)";
inline constexpr std::string_view kToolImagePlaceholder = "(tool image omitted: model does not support images)";
inline constexpr std::string_view kMissingResultText = "No result provided";

// Each run of images becomes one placeholder text; an image right after a
// text that already reads as the placeholder leaves no trace.
std::vector<types::ContentPart> replace_images(const std::vector<types::ContentPart>& parts,
                                               std::string_view placeholder);

// The full transform: each output message with the position of the input
// message it came from (an inserted result carries the origin of the
// message placed just before it).
std::vector<std::pair<std::size_t, types::LlmMessage>> transform_messages_with_origins(
    const std::vector<types::LlmMessage>& messages, const TransformTarget& target);

std::vector<types::LlmMessage> transform_messages(const std::vector<types::LlmMessage>& messages,
                                                  const TransformTarget& target);

}  // namespace tavrin_agent::transform
