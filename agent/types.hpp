// The conversation model: what the user said, what the model answered,
// what the tools returned, and entries the application keeps for itself.
// Plain values: deeply copyable and compared field by field.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/shared_text.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace tavrin_agent {

using Json = tavrin_platform::Json;
using tavrin_platform::Err;
using tavrin_platform::Result;

// Wall-clock milliseconds since the Unix epoch; 0 before the epoch.
std::uint64_t now_ms();

namespace types {

// Base of the sum types below: the alternatives are nested structs, the
// value is `value`, and `is<T>()` / `get_if<T>()` test and reach it.
template <class... Ts>
struct OneOf {
  std::variant<Ts...> value;

  OneOf() = default;
  template <class T, class = std::enable_if_t<(std::is_same_v<std::decay_t<T>, Ts> || ...)>>
  OneOf(T&& v) : value(std::forward<T>(v)) {}

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value);
  }
  template <class T>
  T* get_if() {
    return std::get_if<T>(&value);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  template <class T>
  T& get() {
    return std::get<T>(value);
  }
  template <class T>
  const T& get() const {
    return std::get<T>(value);
  }
  friend bool operator==(const OneOf&, const OneOf&) = default;
};

// Content of a user message or a tool result.
struct ContentText {
  std::string text;
  friend bool operator==(const ContentText&, const ContentText&) = default;
};
struct ContentImage {
  std::string data;  // standard base64, no "data:" prefix
  std::string mime_type;
  friend bool operator==(const ContentImage&, const ContentImage&) = default;
};
struct ContentPart : OneOf<ContentText, ContentImage> {
  using Text = ContentText;
  using Image = ContentImage;
  using OneOf::OneOf;
  static ContentPart text(std::string t) { return ContentPart(Text{std::move(t)}); }
  static ContentPart image(std::string data, std::string mime_type) {
    return ContentPart(Image{std::move(data), std::move(mime_type)});
  }
  // The text of a Text part; nothing for an image.
  std::optional<std::string_view> as_text() const;
};

struct UserMessage {
  std::vector<ContentPart> content;
  std::uint64_t timestamp = 0;
  // One text part with `t`, stamped now.
  static UserMessage text(std::string t);
  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct ToolCall {
  std::string id;
  std::string name;
  Json arguments = Json::object();
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct TextPart {
  SharedText text;
  friend bool operator==(const TextPart&, const TextPart&) = default;
};
struct ThinkingPart {
  SharedText text;
  std::optional<std::string> signature;
  friend bool operator==(const ThinkingPart&, const ThinkingPart&) = default;
};
// A provider's own content block with no neutral form, kept so that the
// client that produced it can send it back.
struct ProviderBlockPart {
  Json block;
  friend bool operator==(const ProviderBlockPart&, const ProviderBlockPart&) = default;
};
struct AssistantPart : OneOf<TextPart, ThinkingPart, types::ToolCall, ProviderBlockPart> {
  using Text = TextPart;
  using Thinking = ThinkingPart;
  using ToolCall = types::ToolCall;
  using ProviderBlock = ProviderBlockPart;
  using OneOf::OneOf;
};

struct UsageCost {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
  double total = 0;
  friend bool operator==(const UsageCost&, const UsageCost&) = default;
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  std::uint64_t cache_write_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::optional<std::uint64_t> thinking_tokens;
  UsageCost cost;
  friend bool operator==(const Usage&, const Usage&) = default;
};

enum class StopReason : std::uint8_t { Stop = 0, Length = 1, ToolUse = 2, Error = 3, Aborted = 4 };
std::string_view to_string(StopReason r);

struct AssistantMessage {
  std::vector<AssistantPart> parts;
  Usage usage;
  std::string provider;
  std::string model;
  StopReason stop_reason = StopReason::Stop;
  std::optional<std::string> error_message;
  std::uint64_t timestamp = 0;

  // No parts, zero usage, Stop, stamped now.
  static AssistantMessage empty(std::string provider, std::string model);
  // The texts of the Text parts, concatenated.
  std::string text() const;
  // The tool call parts, in part order.
  std::vector<const ToolCall*> tool_calls() const;
  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

struct ToolResultMessage {
  std::string tool_call_id;
  std::string tool_name;
  std::vector<ContentPart> content;
  Json details;  // for the application only; null when the tool gave none
  bool is_error = false;
  std::uint64_t timestamp = 0;
  friend bool operator==(const ToolResultMessage&, const ToolResultMessage&) = default;
};

// An entry the application keeps in the conversation but never sends to a
// model as it is.
struct CustomMessage {
  std::string kind;
  Json data;
  std::uint64_t timestamp = 0;
  friend bool operator==(const CustomMessage&, const CustomMessage&) = default;
};

// A message as a provider receives it.
struct LlmMessage : OneOf<UserMessage, AssistantMessage, ToolResultMessage> {
  using User = UserMessage;
  using Assistant = AssistantMessage;
  using ToolResult = ToolResultMessage;
  using OneOf::OneOf;
};

struct AgentMessage : OneOf<UserMessage, AssistantMessage, ToolResultMessage, CustomMessage> {
  using User = UserMessage;
  using Assistant = AssistantMessage;
  using ToolResult = ToolResultMessage;
  using Custom = CustomMessage;
  using OneOf::OneOf;
  // A copy for User, Assistant and ToolResult; nothing for Custom.
  std::optional<LlmMessage> as_llm() const;
};

// The plain conversion: `as_llm` of every entry, Custom entries dropped.
std::vector<LlmMessage> to_llm_messages(const AgentMessage* first, std::size_t count);
inline std::vector<LlmMessage> to_llm_messages(const std::vector<AgentMessage>& msgs) {
  return to_llm_messages(msgs.data(), msgs.size());
}

enum class ThinkingLevel : std::uint8_t { Off, Minimal, Low, Medium, High, XHigh, Max };
std::string_view to_string(ThinkingLevel level);
// Trims, lower-cases ASCII and matches a level name; the error is
// "Unknown thinking level: {}" with the input as given.
Result<ThinkingLevel, std::string> thinking_level_from_str(std::string_view text);

}  // namespace types
}  // namespace tavrin_agent
