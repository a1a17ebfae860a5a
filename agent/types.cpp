/*
 * Builds and reads the conversation values: it stamps new messages, pulls text and tool calls out
 * of a reply in part order, and turns stored entries into provider messages. Thinking levels are
 * printed and parsed through one shared name table.
 */
#include "agent/types.hpp"

#include <chrono>

#include "agent/unicode.hpp"

namespace tavrin_agent {

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace types {

std::optional<std::string_view> ContentPart::as_text() const {
  if (auto* t = get_if<Text>()) return std::string_view(t->text);
  return std::nullopt;
}

UserMessage UserMessage::text(std::string t) {
  UserMessage m;
  m.content.push_back(ContentPart::text(std::move(t)));
  m.timestamp = now_ms();
  return m;
}

std::string_view to_string(StopReason r) {
  switch (r) {
    case StopReason::Stop: return "stop";
    case StopReason::Length: return "length";
    case StopReason::ToolUse: return "tool_use";
    case StopReason::Error: return "error";
    case StopReason::Aborted: return "aborted";
  }
  return "stop";
}

AssistantMessage AssistantMessage::empty(std::string provider, std::string model) {
  AssistantMessage m;
  m.provider = std::move(provider);
  m.model = std::move(model);
  m.timestamp = now_ms();
  return m;
}

std::string AssistantMessage::text() const {
  std::string out;
  for (const auto& p : parts) {
    if (auto* t = p.get_if<AssistantPart::Text>()) out += t->text.view();
  }
  return out;
}

// The pointers reach into parts, so they hold only while this message lives and its parts stay
// unchanged.
std::vector<const ToolCall*> AssistantMessage::tool_calls() const {
  std::vector<const ToolCall*> out;
  for (const auto& p : parts) {
    if (auto* c = p.get_if<ToolCall>()) out.push_back(c);
  }
  return out;
}

std::optional<LlmMessage> AgentMessage::as_llm() const {
  return std::visit(
      [](const auto& m) -> std::optional<LlmMessage> {
        using M = std::decay_t<decltype(m)>;
        // Decided at compile time because LlmMessage has no alternative for CustomMessage; the
        // other branch would not compile for it.
        if constexpr (std::is_same_v<M, CustomMessage>) {
          return std::nullopt;
        } else {
          return LlmMessage(m);
        }
      },
      value);
}

std::vector<LlmMessage> to_llm_messages(const AgentMessage* first, std::size_t count) {
  std::vector<LlmMessage> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    if (auto m = first[i].as_llm()) out.push_back(std::move(*m));
  }
  return out;
}

namespace {
// The order must match the ThinkingLevel enumerators, since position and enum value are cast into
// each other: " High " is trimmed and lowered to "high", found at position 4 and returned as
// ThinkingLevel::High.
constexpr std::string_view kLevelNames[] = {"off", "minimal", "low", "medium", "high", "xhigh", "max"};
}

std::string_view to_string(ThinkingLevel level) { return kLevelNames[static_cast<std::size_t>(level)]; }

Result<ThinkingLevel, std::string> thinking_level_from_str(std::string_view text) {
  const std::string_view trimmed = unicode::trim(text);
  if (!trimmed.empty()) {
    std::string lower(trimmed);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (std::size_t i = 0; i < std::size(kLevelNames); ++i) {
      if (lower == kLevelNames[i]) return static_cast<ThinkingLevel>(i);
    }
  }
  return Err("Unknown thinking level: " + std::string(text));
}

}  // namespace types
}  // namespace tavrin_agent
