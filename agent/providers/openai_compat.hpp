// Model client for endpoints that speak the OpenAI chat-completions
// protocol with streaming: one POST to "{base}/chat/completions", answered
// with server-sent events of JSON chunks that become assistant events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/models.hpp"
#include "agent/provider.hpp"
#include "agent/types.hpp"
#include "platform/channel.hpp"
#include "platform/http_client.hpp"

namespace tavrin_agent::providers::openai_compat {

using tavrin_platform::CancellationToken;
using tavrin_platform::Task;

class OpenAiCompatProvider : public provider::Provider {
 public:
  // Trailing "/" of `base_url` are removed.
  OpenAiCompatProvider(std::string provider_id, std::string base_url, std::string api_key, std::string model);

  std::string provider_id_;
  std::string base_url;
  std::string api_key;
  std::string model;
  std::shared_ptr<tavrin_platform::http::Client> client;
  std::uint64_t max_retry_delay_ms = 60000;
  const models::ModelInfo* model_info_ = nullptr;
  std::uint32_t max_retries = 2;
  bool supports_images_ = true;
  std::optional<types::ThinkingLevel> thinking;

  std::string provider_id() const override { return provider_id_; }
  std::string model_id() const override { return model; }
  bool supports_images() const override { return supports_images_; }
  const models::ModelInfo* model_info() const override { return model_info_; }
  Task<provider::AssistantStream> stream(provider::ModelRequest request, CancellationToken cancel) override;

  // The JSON body for `request`.
  Json body(const provider::ModelRequest& request) const;
};

// {"type":"image_url","image_url":{"url":"data:{mime};base64,{data}"}}
Json image_part(std::string_view data, std::string_view mime_type);

// Turns the chunks of one reply into events; part indices are given in the
// order parts open.
class StreamState {
 public:
  explicit StreamState(tavrin_platform::Sender<provider::AssistantEvent> tx) : tx_(std::move(tx)) {}

  Task<void> close_text();
  Task<void> close_thinking();
  Task<void> close_tool_calls();
  Task<void> apply_chunk(const Json& chunk);

  std::optional<std::size_t> text;
  std::optional<std::size_t> thinking;
  types::Usage usage;
  std::map<std::uint64_t, std::size_t> tool_parts;
  std::vector<std::size_t> open_tool_calls;
  std::size_t next_index = 0;
  std::optional<types::StopReason> stop_reason;
  // Whether the "[DONE]" marker arrived.
  bool done_marker = false;

 private:
  Task<void> send(provider::AssistantEvent e);
  tavrin_platform::Sender<provider::AssistantEvent> tx_;
};

}  // namespace tavrin_agent::providers::openai_compat
