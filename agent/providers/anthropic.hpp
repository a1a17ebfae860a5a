// Model client for the Anthropic Messages streaming API, also used for
// DeepSeek's Anthropic-compatible endpoint: one POST to "{base}/v1/messages"
// answered with server-sent events that become assistant events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/providers/streaming.hpp"
#include "agent/types.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"
#include "platform/sse.hpp"

namespace tavrin_agent::providers::anthropic {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

// API roots: scheme and host, no trailing "/".
inline constexpr std::string_view kAnthropicApiRoot = "https://api.anthropic.com";
inline constexpr std::string_view kDeepSeekApiRoot = "https://api.deepseek.com";
inline constexpr std::string_view kApiVersion = "2023-06-01";

class AnthropicProvider : public provider::Provider {
 public:
  // Trailing "/" of `base_url` are removed.
  AnthropicProvider(std::string provider_id, std::string base_url, std::string api_key, std::string model);

  // The Anthropic API with its server tools and adaptive thinking (absent
  // model: "claude-opus-5").
  static std::shared_ptr<AnthropicProvider> anthropic(std::string api_key,
                                                      std::optional<std::string> model = std::nullopt);
  // DeepSeek's Anthropic-compatible endpoint (absent model: "deepseek-flash").
  static std::shared_ptr<AnthropicProvider> deepseek(std::string api_key,
                                                     std::optional<std::string> model = std::nullopt);

  // Replaces `base_url` (every trailing "/" removed).
  AnthropicProvider& with_base_url(std::string_view base);

  std::string provider_id_;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::vector<Json> server_tools;
  std::optional<Json> default_thinking;
  std::shared_ptr<tavrin_platform::http::Client> client;
  const models::ModelInfo* model_info_ = nullptr;
  std::uint64_t default_max_tokens = 16384;
  std::uint64_t max_retry_delay_ms = 60000;
  std::uint32_t max_retries = 2;
  bool supports_images_ = true;
  bool prompt_caching = true;
  bool eager_input_streaming = true;
  std::optional<types::ThinkingLevel> thinking;

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model; }
  bool supports_images() const override { return supports_images_; }
  const models::ModelInfo* model_info() const override { return model_info_; }
  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override;

  // The JSON body for `request`.
  Json body(const provider::ModelRequest& request) const;
};

// The first 64 characters of `id`, each one that is not an ASCII letter,
// digit, "_" or "-" replaced by "_".
std::string normalize_tool_call_id(std::string_view id);

// Some models refuse reasoning written for another request: for those,
// removes the thinking (and redacted thinking) of every assistant message.
void drop_bound_thinking(std::string_view model_id, std::vector<types::AgentMessage>& messages);

// Why a reply stopped: a stop reason, or the text of a failed reply.
using StopOutcome = std::variant<types::StopReason, std::string>;

StopOutcome map_stop_reason(std::string_view stop_reason, const Json& stop_details);

// The name and the input text shown for a server tool call.
std::pair<std::string, std::string> server_tool_call(const std::string& name, const Json& input);

// One line describing a server tool's result block.
std::string server_tool_summary(std::string_view name, std::string_view shown, const Json& result);

// Per-reply translation of the Messages event protocol into assistant
// events.
class MessagesState {
 public:
  struct Text {};
  struct Thinking {};
  struct ToolCall {};
  struct ServerToolUse {
    std::string id;
    std::string name;
    std::string input;
  };
  struct Other {
    Json block;
  };
  using Block = std::variant<Text, Thinking, ToolCall, ServerToolUse, Other>;

  // Done after "message_stop"; an error text ends the reply.
  using Applied = std::variant<bool, std::string>;

  void read_usage(const Json& usage);
  // Handles one event of type `kind`; its assistant events go to `out`.
  Applied apply(std::string_view kind, const Json& data, std::vector<provider::AssistantEvent>& out);

  // Reads one event of the body: its data as JSON (repaired when it does
  // not parse as sent, passed over when even that fails), its kind from the
  // data's "type" or else the event's name. Stops at "message_stop" and at
  // a failure.
  StreamStep read(const tavrin_platform::sse::SseEvent& event);
  // The events that end the reply once the body has ended: the blocks
  // still open closed, then Done (usage priced with `info` when given) or
  // the Error of a reply without its stop; none after a failure, whose
  // Error was read already.
  std::vector<provider::AssistantEvent> finish(const models::ModelInfo* info);

  types::Usage usage;
  std::optional<StopOutcome> stop;
  std::map<std::uint64_t, std::pair<std::size_t, Block>> blocks;
  std::map<std::string, std::pair<std::string, std::string>> server_calls;
  std::size_t next_index = 0;
  bool stopped = false;
  bool failed = false;
};

}  // namespace tavrin_agent::providers::anthropic
